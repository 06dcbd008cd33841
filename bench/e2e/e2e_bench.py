#!/usr/bin/python3
"""End-to-end throughput and latency of the service: the built binary between the PBX simulator
and a real broker, with an AMQP client of its own (pika) counting what is published.

  throughput  the recorded load session (200 answered calls) replayed REPEAT times as fast as the
              service reads it: AMI events/s and status messages/s, CPU time per event, peak RSS
  latency     answered calls at a steady RATE: from the simulator writing a DialBegin to the
              caller's DIALING status arriving at the consumer (p50, p99)
  baseline    the bare publish-and-await-confirm loop (confirm_loop) on the same broker: the
              ceiling of one message in flight; the service's messages/s as a share of it

    bench/e2e/run.sh [REPEAT]      (builds nothing: build the release preset first)
"""

import argparse
import gzip
import json
import os
import re
import secrets
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from processes import Process  # noqa: E402
from recorder import Recorder  # noqa: E402
from service_config import service_config  # noqa: E402

PREFIX = "c.1.n.2.p.3.pbx.4"
BOOK = ["101", "102", "103"]
DEVICES = [{"phone_number": n, "fullname": f"Phone {n}"} for n in BOOK]
CLOCK_TICK = os.sysconf("SC_CLK_TCK")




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


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))


class Stack:
    """pbxsim with the given flags, a consumer bound to the service's keys, then the service."""

    def __init__(self, args, url, pbx_flags):
        self.secret = secrets.token_hex(12)
        self.queue = "telquist.bench." + secrets.token_hex(4)
        # The traffic waits for "start", so that the service has finished its own start first.
        self.pbx = Process("pbxsim", [args.pbxsim, "--port", "0", "--commands", *pbx_flags],
                           env={**os.environ, "PBXSIM_SECRET": self.secret}, stdin=True)
        port = self.pbx.wait_for(r"listening on 127\.0\.0\.1:(\d+)").group(1)
        self.recorder = Recorder(url, "amq.topic", PREFIX + ".#")
        self.directory = tempfile.TemporaryDirectory()
        with open(os.path.join(self.directory.name, "config.yml"), "w") as f:
            f.write(service_config(url, self.queue, port, self.secret, DEVICES))
        self.service = Process("telquist", [args.telquist, "--config-dir", self.directory.name])
        self.service.wait_for(r"\tservice bootstrap completed\t")
        self.pbx.wait_for(r"^pbxsim: login accepted")
        self.recorder.wait_until(lambda m: m.routing_key.endswith(".fullinfo"))

    def start(self):
        """Starts the traffic; returns when it was asked to."""
        self.pbx.send("start")
        return time.monotonic()

    def close(self):
        self.service.signal()
        self.service.wait_exit()
        self.pbx.stop()
        self.recorder.delete(self.queue)
        self.recorder.close()
        self.directory.cleanup()


def throughput(args, url):
    with gzip.open(args.load, "rt", newline="") as f:
        recording = f.read()
    with tempfile.NamedTemporaryFile("w", newline="", suffix=".txt") as replay:
        replay.write(recording * args.repeat)
        replay.flush()
        expected = expected_messages(recording) * args.repeat
        stack = Stack(args, url, ["--replay", replay.name, "--exit-after-calls"])
        profiler = None
        try:
            if args.profile:
                # Call graphs of the service's one thread during the flood (perf report -i FILE).
                command = (["strace", "-tt", "-T", "-o", args.profile] if args.profile.endswith(
                    ".strace") else ["perf", "record", "-g", "-q", "-o", args.profile])
                profiler = subprocess.Popen(command + ["-p", str(stack.service.pid())])
                time.sleep(0.5)  # perf attaches asynchronously
            cpu_start = cpu_seconds(stack.service.pid())
            start = stack.start()
            got, seen, last = 0, 0, start
            # Done when every message came, or nothing more came for 10 s.
            while got < expected and time.monotonic() - max(last, start) < 10:
                stack.recorder.pump(0.2)
                for message in stack.recorder.messages[seen:]:
                    if message.routing_key.endswith(".device_status"):
                        got += 1
                        last = message.received
                seen = len(stack.recorder.messages)
            if got < expected:
                raise SystemExit(f"throughput: {got} of {expected} status messages arrived; "
                                 "the service's last lines:\n" +
                                 "\n".join(stack.service.drain()[-15:]) + "\n" +
                                 "\n".join(stack.pbx.drain()[-5:]))
            events = int(stack.pbx.wait_for(r"^pbxsim: replay done: (\d+) events").group(1))
            seconds = last - start
            cpu = cpu_seconds(stack.service.pid()) - cpu_start
            rss = peak_rss_kib(stack.service.pid())
        finally:
            if profiler:
                profiler.send_signal(signal.SIGINT)
                profiler.wait()
            stack.close()
    return {"events": events, "messages": got, "seconds": seconds, "events_per_s": events / seconds,
            "msgs_per_s": got / seconds, "cpu_us_per_event": cpu / events * 1e6,
            "peak_rss_mib": rss / 1024}


def latency(args, url):
    stack = Stack(args, url, ["--calls", str(args.calls), "--rate", str(args.rate), "--ring-ms",
                              "20", "--talk-ms", "20", "--exit-after-calls"])
    try:
        stack.start()
        deadline = time.monotonic() + args.calls / args.rate + 60
        # The consumer takes messages while the calls go on, so that each is stamped on arrival.
        while not any(l.startswith("pbxsim: calls done: ") for l in stack.pbx.drain()):
            if time.monotonic() > deadline:
                raise SystemExit("latency: the calls did not end")
            stack.recorder.pump(0.05)
        dialed = {}
        for when, line in zip(stack.pbx.times, stack.pbx.lines):
            match = re.search(r"dialed: (\S+) \S+$", line)
            if match:
                dialed[match.group(1)] = when
        samples = {}
        seen = 0
        deadline = time.monotonic() + 30
        while len(samples) < len(dialed) and time.monotonic() < deadline:
            for message in stack.recorder.messages[seen:]:
                body = json.loads(message.body)
                if body.get("status") != "DIALING":
                    continue
                for c in body["calls"]:
                    if c["id"] in dialed and c["id"] not in samples:
                        samples[c["id"]] = message.received - dialed[c["id"]]
            seen = len(stack.recorder.messages)
            stack.recorder.pump(0.05)
    finally:
        stack.close()
    values = sorted(samples.values())
    if len(values) != len(dialed):
        raise SystemExit(f"latency: {len(values)} of {len(dialed)} calls seen")
    return {"calls": len(values), "p50_us": statistics.median(values) * 1e6,
            "p99_us": values[min(len(values) - 1, int(len(values) * 0.99))] * 1e6}


def baseline(args, url):
    recorder = Recorder(url, "amq.direct", "confirm_loop")  # a bound queue, as the service has
    try:
        out = subprocess.run([args.confirm_loop, "--url", url, "--exchange", "amq.direct",
                              "--count", str(args.baseline_count), "--size", "160"],
                             capture_output=True, text=True, check=True).stdout
    finally:
        recorder.close()
    return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", out)}


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    parser = argparse.ArgumentParser()
    parser.add_argument("--telquist", default=os.path.join(root, "build/release/telquist"))
    parser.add_argument("--pbxsim", default=os.path.join(root, "build/release/pbxsim"))
    parser.add_argument("--confirm-loop", default=os.path.join(root, "build/release/bench/confirm_loop"))
    parser.add_argument("--load", default=os.path.join(
        root, "tests/fixtures/ami-captures/load-200-calls.txt.gz"))
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--calls", type=int, default=300)
    parser.add_argument("--rate", type=float, default=50)
    parser.add_argument("--baseline-count", type=int, default=10000)
    parser.add_argument("--profile", metavar="FILE", help="perf record -g the service's flood")
    parser.add_argument("--only", choices=["throughput", "baseline", "latency"],
                        help="run this part alone")
    args = parser.parse_args()
    url = os.environ.get("TELQUIST_AMQP_URL")
    if not url:
        raise SystemExit("TELQUIST_AMQP_URL is not set (bench/e2e/run.sh starts a broker)")

    t = throughput(args, url)
    if args.only == "throughput":
        print(t)
        return
    b = baseline(args, url)
    l = latency(args, url)
    print(f"throughput: {t['events']} AMI events, {t['messages']} status messages in "
          f"{t['seconds']:.2f} s: {t['events_per_s']:.0f} events/s, {t['msgs_per_s']:.0f} msgs/s, "
          f"{t['cpu_us_per_event']:.2f} us CPU per event, peak RSS {t['peak_rss_mib']:.1f} MiB")
    print(f"baseline:   confirm_loop {b.get('msgs_per_s', 0):.0f} msgs/s "
          f"(p50 {b.get('p50_us', 0):.0f} us, p99 {b.get('p99_us', 0):.0f} us); "
          f"service at {t['msgs_per_s'] / b['msgs_per_s']:.2f} of it")
    print(f"latency:    {l['calls']} calls at {args.rate:g}/s, DialBegin written to DIALING "
          f"received: p50 {l['p50_us']:.0f} us, p99 {l['p99_us']:.0f} us")


if __name__ == "__main__":
    main()
