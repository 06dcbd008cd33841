"""The measurements of the end-to-end benchmark (e2e_bench.py runs them and prints the report):
the built service between the PBX simulator and a real broker, the bare confirm loop beside it on
the same broker, and the readings of both processes (CPU time, RSS, the broker's queue depth)."""

import atexit
import bisect
import contextlib
import gzip
import json
import os
import re
import secrets
import signal
import statistics
import subprocess
import tempfile
import time

import pika

from harness.phone_book import booths, device
from harness.processes import Process
from harness.recorder import Recorder
from harness.service_config import PREFIX, service_config

BOOK = ["101", "102", "103"]
DEVICES = booths(BOOK)
CLOCK_TICK = os.sysconf("SC_CLK_TCK")

# The status messages of one answered call of the simulator between two devices of the book.
SIMULATED_STATUSES_PER_CALL = 11


def percentiles(values):
    """p50, p99 and max of sorted `values` (the same ranks latency() takes)."""
    return {"p50_us": statistics.median(values),
            "p99_us": values[min(len(values) - 1, int(len(values) * 0.99))],
            "max_us": values[-1]}


def expected_messages(recording):
    """The device-status messages the service publishes for the events of a recording."""
    count = 0
    for block in recording.split("\r\n\r\n"):
        fields = dict(line.split(": ", 1) for line in block.split("\r\n") if ": " in line)
        event = fields.get("Event")
        if event == "DialBegin":
            caller, callee = fields.get("CallerIDNum"), fields.get("DestCallerIDNum")
            count += 2 if caller in BOOK and callee in BOOK and caller != callee else 0
        elif event in ("BridgeEnter", "Hangup"):
            count += fields.get("CallerIDNum") in BOOK
        elif event == "DeviceStateChange":
            count += fields.get("Device", "").removeprefix("PJSIP/") in BOOK
    return count


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICK


def broker_pid(url):
    """The process listening on the broker's port (its CPU is reported beside the service's)."""
    port = re.search(r":(\d+)/?[^:]*$", url).group(1)
    out = subprocess.run(["ss", "-Hltnp", f"sport = :{port}"], capture_output=True,
                         text=True).stdout
    match = re.search(r"pid=(\d+)", out)
    return int(match.group(1)) if match else None


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))


class QueueDepth:
    """A queue of its own bound to `exchange` with `pattern`, never consumed: its depth counts the
    messages routed to it without a consumer taking CPU from the service or the broker."""

    def __init__(self, url, exchange, pattern):
        parameters = pika.URLParameters(url)
        parameters.heartbeat = 0
        self._connection = pika.BlockingConnection(parameters)
        self._channel = self._connection.channel()
        self._queue = self._channel.queue_declare("", exclusive=True).method.queue
        self._channel.queue_bind(self._queue, exchange, pattern)

    def count(self):
        return self._channel.queue_declare(self._queue, passive=True).method.message_count

    def mean_body(self, most=500):
        """The mean body size of the first `most` messages routed to the queue."""
        sizes = []
        while len(sizes) < most:
            method, _, body = self._channel.basic_get(self._queue, auto_ack=True)
            if method is None:
                break
            sizes.append(len(body))
        return statistics.mean(sizes) if sizes else 0

    def close(self):
        self._connection.close()


class Stack:
    """pbxsim with the given flags, a consumer bound to the service's keys, then the service.
    `instance` sets the location's last number, so that several stacks on one broker publish under
    routing keys of their own (self.prefix); `pattern` defaults to all of them."""

    def __init__(self, args, url, pbx_flags, devices=DEVICES, consumer=None, pattern=None,
                 interval=None, service_url=None, instance=4, in_flight=1, service_urls=None):
        self.prefix = PREFIX.rsplit(".", 1)[0] + f".{instance}"
        self.secret = secrets.token_hex(12)
        self.queue = "telquist.bench." + secrets.token_hex(4)
        # The traffic waits for "start", so that the service has finished its own start first.
        self.pbx = Process("pbxsim", [args.pbxsim, "--port", "0", "--commands", *pbx_flags],
                           env={**os.environ, "PBXSIM_SECRET": self.secret}, stdin=True)
        port = self.pbx.wait_for(r"listening on 127\.0\.0\.1:(\d+)").group(1)
        self.recorder = Recorder(url, "amq.topic", pattern or self.prefix + ".#",
                                 check_contract=False)
        self.consumer = None
        if consumer:
            # The compiled consumer stamps arrivals with the simulator's clock.
            self.consumer = Process("status_consumer", [
                args.status_consumer, "--url", url, "--exchange", "amq.topic", "--key",
                self.prefix + ".#", "--out", consumer])
            self.consumer.wait_for(r"^consuming$")
        self.directory = tempfile.TemporaryDirectory()
        with open(os.path.join(self.directory.name, "config.yml"), "w") as f:
            # One in flight is the default: its runs are configured as they always were.
            config = service_config(service_url or url, self.queue, port, self.secret, devices,
                                    instance=instance,
                                    in_flight=None if in_flight == 1 else in_flight)
            if interval:
                config = config.replace("send-interval: 3600", f"send-interval: {interval}")
            if service_urls:
                # A cluster's nodes in place of the one URL, and a quorum entry point.
                config = config.replace(f"  url: {service_url or url}\n", "  urls:\n" + "".join(
                    f"    - {u}\n" for u in service_urls))
                config = config.replace("    declare-args:\n",
                                        "    declare-args:\n      x-queue-type: quorum\n")
            f.write(config)
        self.service = Process("telquist", [args.telquist, "--config-dir", self.directory.name])
        # The start checks every device at the PBX, one action each.
        slack = 10 + len(devices) / 200
        self.service.wait_for(r"\tservice bootstrap completed\t", timeout=slack)
        self.pbx.wait_for(r"^pbxsim: login accepted", timeout=slack)
        self.recorder.wait_until(lambda m: m.routing_key.endswith(".fullinfo"), timeout=slack)

    def start(self):
        """Starts the traffic; returns when it was asked to."""
        self.pbx.send("start")
        return time.monotonic()

    def close(self):
        if self.consumer:
            self.consumer.signal()
            self.consumer.wait_exit()
        self.service.signal()
        self.service.wait_exit()
        self.pbx.stop()
        self.recorder.delete(self.queue)
        self.recorder.close()
        self.directory.cleanup()


def throughput(args, url, in_flight=1):
    with gzip.open(args.load, "rt", newline="") as f:
        recording = f.read()
    with tempfile.NamedTemporaryFile("w", newline="", suffix=".txt") as replay:
        replay.write(recording * args.repeat)
        replay.flush()
        expected = expected_messages(recording) * args.repeat
        stack = Stack(args, url, ["--replay", replay.name, "--exit-after-calls"],
                      pattern=PREFIX + ".#.fullinfo", in_flight=in_flight)
        counter = QueueDepth(url, "amq.topic", PREFIX + ".#.device_status")
        profiler = None
        try:
            if args.profile:
                # Call graphs of the service's one thread during the flood (perf report -i FILE).
                command = (["strace", "-tt", "-T", "-o", args.profile]
                           if args.profile.endswith(".strace")
                           else ["perf", "record", "--call-graph", "dwarf,16384", "-q", "-o",
                                 args.profile])
                profiler = subprocess.Popen(command + ["-p", str(stack.service.pid())])
                time.sleep(0.5)  # perf attaches asynchronously
            broker = broker_pid(url)
            others_start = [cpu_seconds(p) if p else 0 for p in (stack.pbx.pid(), broker)]
            cpu_start = cpu_seconds(stack.service.pid())
            start = stack.start()
            got, last, samples = 0, start, []
            # Done when every message came, or nothing more came for 10 s. The count is the
            # depth of a queue nobody consumes, so no observer competes for the CPU.
            while got < expected and time.monotonic() - last < 10:
                time.sleep(0.05)
                count = counter.count()
                now = time.monotonic()
                samples.append((now - start, count))
                if count > got:
                    got, last = count, now
            if got < expected:
                raise SystemExit(f"throughput: {got} of {expected} status messages arrived; "
                                 "the service's last lines:\n" +
                                 "\n".join(stack.service.drain()[-15:]) + "\n" +
                                 "\n".join(stack.pbx.drain()[-5:]))
            events = int(stack.pbx.wait_for(r"^pbxsim: replay done: (\d+) events").group(1))
            seconds = last - start
            cpu = cpu_seconds(stack.service.pid()) - cpu_start
            pbx_cpu, broker_cpu = [cpu_seconds(p) - c if p else 0 for p, c in
                                   zip((stack.pbx.pid(), broker), others_start)]
            rss = peak_rss_kib(stack.service.pid())
            body = counter.mean_body()
        finally:
            if profiler:
                profiler.send_signal(signal.SIGINT)
                profiler.wait()
            counter.close()
            stack.close()
    return {"events": events, "messages": got, "seconds": seconds, "events_per_s": events / seconds,
            "samples": samples, "msgs_per_s": steady_rate(samples, got),
            "whole_msgs_per_s": got / seconds, "cpu_us_per_event": cpu / events * 1e6,
            "cpu_us_per_msg": cpu / got * 1e6, "peak_rss_kib": rss, "mean_body": body,
            "pbxsim_us_per_msg": pbx_cpu / got * 1e6, "broker_us_per_msg": broker_cpu / got * 1e6}


def steady_rate(samples, total, low=0.1, high=0.9):
    """Messages/s while the count went from `low` to `high` of `total`, read between the samples
    (time, count): the rate under the flood, without the replay's first events (which publish
    nothing yet) and without the 50 ms a last sample may come late, as the bare loop's rate is its
    own steady state too."""
    def when(target):
        previous = (0.0, 0)
        for t, count in samples:
            if count >= target:
                t0, c0 = previous
                return t0 + (t - t0) * (target - c0) / (count - c0) if count > c0 else t
            previous = (t, count)
        return samples[-1][0]
    return (high - low) * total / (when(high * total) - when(low * total))


def latency(args, url, rate, in_flight=1):
    """DialBegin written (pbxsim --timestamps) to the caller's DIALING status arriving at the
    compiled consumer, both on CLOCK_MONOTONIC, matched by the caller's Uniqueid."""
    with tempfile.TemporaryDirectory() as scratch:
        stamps = os.path.join(scratch, "dialed.txt")
        arrivals = os.path.join(scratch, "arrived.txt")
        # Random gaps, as independent callers make: at fixed ones every dial would come with the
        # answer and the hang-up of the calls before it, each time.
        stack = Stack(args, url, ["--calls", str(args.calls), "--rate", f"{rate:.3f}", "--poisson",
                                  "--ring-ms", "20", "--talk-ms", "20", "--exit-after-calls",
                                  "--timestamps", stamps], consumer=arrivals,
                      pattern=PREFIX + ".#.fullinfo", in_flight=in_flight)
        try:
            with idle_priority():
                stack.start()
                stack.pbx.wait_for(r"^pbxsim: calls done: ", timeout=args.calls / rate + 60)
                # At this load a status follows its event within milliseconds; allow for a stall.
                time.sleep(2)
        finally:
            stack.close()
        dialed, received = read_stamps(stamps, arrivals)
    seen = [((ns - dialed[uniqueid]) / 1000, uniqueid, ns)
            for uniqueid, ns in first_dialing(received, dialed)]
    if not seen or len(seen) != len(dialed):
        raise SystemExit(f"latency: {len(seen)} of {len(dialed)} calls seen")
    values = sorted(v for v, _, _ in seen)
    # One message in flight: a DIALING status waits one broker round trip for each status handed
    # to the publisher before it. Those arrive between the dial and the DIALING.
    statuses = sorted(ns for ns, key, _ in received if key.endswith(".device_status"))
    ahead = {}
    for value, uniqueid, ns in seen:
        queued = bisect.bisect_left(statuses, ns) - bisect.bisect_right(statuses, dialed[uniqueid])
        ahead.setdefault(min(queued, 3), []).append(value)
    return {"calls": len(values), "rate": rate, "values": values, **percentiles(values),
            "by_ahead": {k: percentiles(sorted(v)) | {"calls": len(v)}
                         for k, v in sorted(ahead.items())}}


def latency_with_floor(args, url, rate, body, in_flight=1):
    """latency() and, as its floor, the bare loop with the same window publishing the service's
    messages at the same rate of status messages, at random gaps, for as long: confirm round
    trips, and the publish to the arrival at the same compiled consumer."""
    lat = latency(args, url, rate, in_flight)
    settle(url)
    per_s = rate * SIMULATED_STATUSES_PER_CALL
    count = args.calls * SIMULATED_STATUSES_PER_CALL
    with tempfile.TemporaryDirectory() as scratch:
        stamps = os.path.join(scratch, "published.txt")
        arrivals = os.path.join(scratch, "arrived.txt")
        consumer = Process("status_consumer", [args.status_consumer, "--url", url, "--exchange",
                                               "amq.topic", "--key", STATUS_KEY, "--out", arrivals])
        try:
            consumer.wait_for(r"^consuming$")
            confirms = run_confirm_loop(args, url, count, status_message_flags(body) + [
                "--rate", f"{per_s:.3f}", "--stamps", stamps, "--in-flight", str(in_flight)])
        finally:
            consumer.signal()
            consumer.wait_exit()
        with open(stamps) as f:
            published = dict(line.split() for line in f)
        with open(arrivals) as f:
            values = sorted((int(ns) - int(published[b.split(" ", 1)[0]])) / 1000
                            for ns, _, b in (line.rstrip("\n").split(" ", 2) for line in f))
    if len(values) != count:
        raise SystemExit(f"latency floor: {len(values)} of {count} messages arrived")
    lat["floor"] = {"rate": per_s, **percentiles(values),
                    "confirm_p50_us": confirms["p50_us"], "confirm_p99_us": confirms["p99_us"]}
    return lat


@contextlib.contextmanager
def idle_priority():
    """The harness's own threads at idle priority meanwhile: each line the simulator prints
    wakes two of them, and on a CPU they share with the service they otherwise ran first and kept
    its read of the dial waiting for tens of microseconds. Processes started meanwhile would
    inherit it; none are."""
    def every_thread(policy):
        for tid in os.listdir("/proc/self/task"):
            try:
                os.sched_setscheduler(int(tid), policy, os.sched_param(0))
            except ProcessLookupError:
                pass
    every_thread(os.SCHED_IDLE)
    try:
        yield
    finally:
        every_thread(os.SCHED_OTHER)


def read_stamps(stamps, arrivals):
    """The DialBegin times by caller Uniqueid, and the arrivals as (ns, routing key, body)."""
    dialed = {}
    with open(stamps) as f:
        for line in f:
            uniqueid, ns = line.split()
            dialed[uniqueid] = int(ns)
    with open(arrivals) as f:
        received = [(int(ns), key, body) for ns, key, body in
                    (line.rstrip("\n").split(" ", 2) for line in f)]
    return dialed, received


def first_dialing(received, dialed):
    """(caller Uniqueid, arrival ns) of the first DIALING status of each call in `dialed`, from
    the arrivals as read_stamps gives them."""
    seen = set()
    for ns, key, body in received:
        if not key.endswith(".device_status"):
            continue
        status = json.loads(body)
        if status.get("status") != "DIALING":
            continue
        for c in status["calls"]:
            if c["id"] in dialed and c["id"] not in seen:
                seen.add(c["id"])
                yield c["id"], ns


def book(count):
    """The bench's three devices and more up to `count`, and pbxsim's flag that makes them all
    endpoints of the PBX (a device the PBX does not know gets no status)."""
    devices = DEVICES + [device(str(100000 + i), f"Phone {i}")
                         for i in range(max(0, count - len(DEVICES)))]
    return devices, ["--endpoints", ",".join(d["phone_number"] for d in devices)]


def heartbeat(args, url, count, rtt_ms=0, in_flight=1):
    """With `count` devices: how long one heartbeat (topology, then every status) takes to arrive,
    with the service's broker link on loopback or behind a proxy adding `rtt_ms`, and the DIALING
    latency of calls dialed while it goes on."""
    devices, endpoints = book(count)
    # One in flight, the heartbeat publishes one status per confirm: about count * (rtt + 0.5 ms)
    # here; a window of N, about N statuses per round trip.
    estimate = count * (rtt_ms / in_flight + 0.5) / 1000
    # The first heartbeat comes one interval after the start, the next well after it ended, so
    # that the statuses counted after the topology are this one's (and the calls' in between).
    interval = int(10 + 2 * estimate)
    proxy = None
    service_url = url
    if rtt_ms:
        broker_port = re.search(r":(\d+)/?[^:]*$", url).group(1)
        proxy = Process("delay_proxy", ["/usr/bin/python3", os.path.join(
            os.path.dirname(os.path.abspath(__file__)), "delay_proxy.py"), "--target", broker_port,
            "--rtt-ms", str(rtt_ms)])
        port = proxy.wait_for(r"^listening on (\d+)$").group(1)
        service_url = url.replace(f":{broker_port}", f":{port}")
    calls = int(5 * (estimate + 2))
    with tempfile.TemporaryDirectory() as scratch:
        stamps = os.path.join(scratch, "dialed.txt")
        arrivals = os.path.join(scratch, "arrived.txt")
        stack = Stack(args, url, ["--calls", str(calls), "--rate", "5", "--ring-ms", "20",
                                  "--talk-ms", "20", "--exit-after-calls", "--timestamps", stamps,
                                  *endpoints],
                      devices=devices, consumer=arrivals, pattern=PREFIX + ".#.fullinfo",
                      interval=interval, service_url=service_url, in_flight=in_flight)
        topology = Recorder(url, "amq.topic", PREFIX + ".topology", check_contract=False)
        depth = QueueDepth(url, "amq.topic", PREFIX + ".#.device_status")
        try:
            # Calls at 5/s from the heartbeat's start for as long as it should take.
            topology.wait_for(1, timeout=interval + 30)
            stack.start()
            stack.pbx.wait_for(r"^pbxsim: calls done: ", timeout=calls / 5 + 60)
            # Done when the heartbeat's statuses are in and the events that waited behind it
            # have had theirs published too: the depth holds still for 2 s.
            deadline = time.monotonic() + 10 * estimate + 30
            last, still = -1, 0
            while time.monotonic() < deadline and (last < count or still < 2):
                time.sleep(1)
                now = depth.count()
                still = still + 1 if now == last else 0
                last = now
        finally:
            depth.close()
            topology.close()
            stack.close()
            if proxy:
                proxy.stop()
        dialed, received = read_stamps(stamps, arrivals)
    tops = [i for i, (_, key, _) in enumerate(received) if key.endswith(".topology")]
    if not tops:
        raise SystemExit("heartbeat: no topology arrived")
    first = tops[0]
    statuses = [ns for ns, key, _ in received[first + 1:] if key.endswith(".device_status")]
    if len(statuses) < count:
        raise SystemExit(f"heartbeat: {len(statuses)} of {count} statuses after the topology")
    begin, end = received[first][0], statuses[count - 1]
    during = sorted((ns - dialed[uniqueid]) / 1000
                    for uniqueid, ns in first_dialing(received, dialed)
                    if begin <= dialed[uniqueid] <= end)
    return {"seconds": (end - begin) / 1e9, "calls": len(during),
            "us_per_status": (end - begin) / 1000 / count,
            **(percentiles(during) if during else {"p50_us": 0, "p99_us": 0, "max_us": 0})}


def idle_rss(args, url, count):
    """VmRSS and VmHWM of the service with a phone book of `count` devices, idle after its start."""
    devices, endpoints = book(count)
    stack = Stack(args, url, endpoints, devices=devices, pattern=PREFIX + ".#.fullinfo")
    try:
        time.sleep(1)  # the topology and statuses of the start have gone out
        with open(f"/proc/{stack.service.pid()}/status") as f:
            status = f.read()
        figures = {k: int(re.search(k + r":\s+(\d+) kB", status).group(1))
                   for k in ("VmRSS", "VmHWM")}
        # Most of the RSS is program and library text that every process running them shares;
        # the anonymous part is what the service itself holds.
        with open(f"/proc/{stack.service.pid()}/smaps_rollup") as f:
            rollup = f.read()
        figures.update({k: int(re.search(k + r":\s+(\d+) kB", rollup).group(1))
                        for k in ("Anonymous", "Pss")})
        return figures
    finally:
        stack.close()


# The routing key of a status message of the bench's first device.
STATUS_KEY = PREFIX + ".d.101.device_status"


def settle(url, quiet=0.05, most=15):
    """Waits until the broker is nearly idle (under `quiet` of a core over 0.2 s, at most `most`
    seconds): deleting the last run's queue of thousands of messages goes on in the background
    and would otherwise count against the next run."""
    broker = broker_pid(url)
    if not broker:
        return
    deadline = time.monotonic() + most
    while time.monotonic() < deadline:
        before = cpu_seconds(broker)
        time.sleep(0.2)
        if cpu_seconds(broker) - before < quiet * 0.2:
            return


def baseline(args, url, body=None, in_flight=1):
    """The bare loop's figures, with a window of `in_flight`. With `body` (bytes), it publishes the
    service's own messages into the bindings the flood has; without, plain 160-byte messages to
    one queue on amq.direct."""
    if body:
        counter = QueueDepth(url, "amq.topic", PREFIX + ".#.device_status")
        other = QueueDepth(url, "amq.topic", PREFIX + ".#.fullinfo")
        flags = status_message_flags(body)
    else:
        counter = QueueDepth(url, "amq.direct", "confirm_loop")
        other = None
        flags = ["--exchange", "amq.direct", "--size", "160"]
    broker = broker_pid(url)
    broker_start = cpu_seconds(broker) if broker else 0
    try:
        figures = run_confirm_loop(args, url, args.baseline_count,
                                   flags + ["--in-flight", str(in_flight)])
    finally:
        counter.close()
        if other:
            other.close()
    broker_cpu = cpu_seconds(broker) - broker_start if broker else 0
    figures["broker_us_per_msg"] = broker_cpu / args.baseline_count * 1e6
    return figures


def status_message_flags(body):
    """confirm_loop's flags for the service's own status messages with bodies of `body` bytes."""
    return ["--exchange", "amq.topic", "--key", STATUS_KEY, "--status-properties", "--size",
            str(round(body))]


def run_confirm_loop(args, url, count, flags):
    """The bare loop's figures from its last line (msgs_per_s, p50_us, p99_us, max_us)."""
    out = subprocess.run([args.confirm_loop, "--url", url, "--count", str(count), *flags],
                         capture_output=True, text=True, check=True).stdout
    return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", out)}


def pin(url):
    """The broker on the first CPU, this harness and all it starts on the others: a broker and a
    site share no machine in production, and on a small one their schedulers would otherwise
    preempt one another at every message. Nothing to do on one CPU or with a broker elsewhere."""
    cpus = sorted(os.sched_getaffinity(0))
    broker = broker_pid(url)
    if len(cpus) < 2 or not broker:
        return
    # -a: every thread of the broker's runtime, not only its first. A broker this harness did not
    # start gets its CPUs back at the end.
    subprocess.run(["taskset", "-a", "-p", "-c", str(cpus[0]), str(broker)], check=True,
                   capture_output=True)
    atexit.register(subprocess.run, ["taskset", "-a", "-p", "-c", ",".join(map(str, cpus)),
                                     str(broker)], capture_output=True)
    os.sched_setaffinity(0, cpus[1:])
    print(f"pinned:     the broker to CPU {cpus[0]}, the site and the loops to CPU "
          f"{','.join(map(str, cpus[1:]))}")
