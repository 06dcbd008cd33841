#!/usr/bin/python3
"""A long run by hand: the simulator's calls under random faults (links cut, refused and
blackholed through the fault proxy, PBX sessions dropped, the PBX restarted, the broker
restarted), checked every round. Once a round's faults are over, the statuses last published
for every device must be what the simulator's calls imply, first with calls held up and then
with every device idle. The service's RSS is sampled all along.

The service is run as its unit runs it: an exit with 1 (the broker was gone longer than the
service waits) is followed by a new start, as Restart=on-failure does; any other end fails the run.

    eval "$(scripts/broker env DIR)"
    PYTHONPATH=tests /usr/bin/python3 tests/soak/soak.py --telquist build/release/telquist \
        --pbxsim build/release/pbxsim [--minutes 60] [--seed N]
"""

import argparse
import json
import os
import random
import secrets
import shlex
import subprocess
import sys
import tempfile
import time

import pika

from harness.bodies import call, status
from harness.phone_book import booths
from harness.processes import Process
from harness.proxy import Proxy
from harness.service_config import PREFIX, QUEUE_EXPIRES_MS, service_config

NUMBERS = [str(n) for n in range(101, 121)]
DEVICES = booths(NUMBERS)
FULLINFO = PREFIX + ".fullinfo"
STATUS_SUFFIX = ".device_status"
FAULTS = ("cut", "refuse", "blackhole", "pbx drop", "pbx restart", "broker restart")


def log(text):
    print(time.strftime("%H:%M:%S"), text, flush=True)


class View:
    """What an outside client knows of every device: the last status published for it, from
    device-status messages and full snapshots alike, in arrival order. A lost link to the broker
    makes everything unknown until the next snapshot, which the view asks for on reconnecting."""

    def __init__(self, url, queue):
        self._url = url
        self._queue = queue
        self._connection = None
        self.last = {}
        self.messages = 0
        self.reconnects = 0

    def _connect(self):
        parameters = pika.URLParameters(self._url)
        parameters.heartbeat = 0
        connection = pika.BlockingConnection(parameters)
        channel = connection.channel()
        channel.queue_declare(self._queue, durable=True, arguments={"x-expires": QUEUE_EXPIRES_MS})
        mine = channel.queue_declare("", exclusive=True, auto_delete=True).method.queue
        channel.queue_bind(mine, "amq.topic", PREFIX + ".#")
        channel.basic_consume(mine, self._take, auto_ack=True)
        self._connection, self._channel = connection, channel
        self.last = {}
        self.ask_snapshot()

    def ask_snapshot(self):
        self._channel.basic_publish(
            "", self._queue, b"", pika.BasicProperties(headers={"opcode": "REQ_PBX_GET_FULLINFO"}))

    def _take(self, channel, method, properties, body):
        self.messages += 1
        if method.routing_key == FULLINFO:
            self.last.update(json.loads(body)["devices_status"])
        elif method.routing_key.endswith(STATUS_SUFFIX):
            document = json.loads(body)
            self.last[document["phone_number"]] = document

    def pump(self, seconds):
        """Takes what arrives for `seconds`; a lost broker is retried, not fatal."""
        deadline = time.monotonic() + seconds
        while (remaining := deadline - time.monotonic()) > 0:
            try:
                if self._connection is None:
                    self._connect()
                    self.reconnects += 1
                self._connection.process_data_events(time_limit=min(remaining, 0.2))
            except pika.exceptions.AMQPError:
                self._connection = None
                self.last = {}
                time.sleep(min(remaining, 0.5))

    def close(self):
        if self._connection is not None:
            try:
                self._connection.close()
            except pika.exceptions.AMQPError:
                pass


class Service:
    """The service under the unit's restart rule, with its output and RSS kept."""

    def __init__(self, binary, directory, secrets_to_hide):
        self._argv = [binary, "--config-dir", directory]
        self.log_path = os.path.join(directory, "service.log")
        self._log = open(self.log_path, "w")
        self._hidden = secrets_to_hide
        self.process = None
        self.starts = 0
        self.rss = []  # (seconds since start, pid, VmRSS kB)
        self.lines = 0
        self.leaks = []
        self._begun = time.monotonic()
        self._restart_at = None
        self.start()

    def start(self):
        self.process = Process("telquist", self._argv)
        self.starts += 1
        self._written = 0
        self._log.write(f"== {time.strftime('%H:%M:%S')} start {self.starts}\n")

    def check(self):
        """Starts the service again 5 s after an exit with 1 (RestartSec=); fails on any other
        end."""
        if self._restart_at is not None:
            if time.monotonic() >= self._restart_at:
                self._restart_at = None
                self.start()
            return
        if self.process.running():
            return
        status = self.process.wait_exit(5)
        self._account()
        if status != 1:
            raise AssertionError(f"the service ended with {status}:\n"
                                 + self.process.output()[-4000:])
        log("service exited with 1; starting again in 5 s")
        self._restart_at = time.monotonic() + 5

    def sample(self):
        self._keep()
        try:
            with open(f"/proc/{self.process.pid()}/status") as f:
                kb = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
            self.rss.append((time.monotonic() - self._begun, self.process.pid(), kb))
        except (OSError, StopIteration):
            pass

    def _keep(self):
        """Appends the output read since the last call to the log file."""
        lines = self.process.drain()
        self._log.writelines(line + "\n" for line in lines[self._written:])
        self._log.flush()
        self._written = len(lines)
        return lines

    def _account(self):
        lines = self._keep()
        self.lines += len(lines)
        self.leaks += [line for line in lines if any(s in line for s in self._hidden)]

    def stop(self):
        """SIGTERM once the service has started (a start in progress may not take signals yet)."""
        while self._restart_at is not None:
            time.sleep(0.2)
            self.check()
        self.process.wait_for(r"\tservice bootstrap completed\t", timeout=60)
        self.process.signal()
        status = self.process.wait_exit(10)
        self._account()
        return status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--telquist", required=True)
    parser.add_argument("--pbxsim", required=True)
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--faults", default=",".join(FAULTS),
                        help="the kinds of fault to choose from, comma-separated")
    args = parser.parse_args()
    url, ctl = os.environ.get("TELQUIST_AMQP_URL"), os.environ.get("TELQUIST_RABBITMQCTL")
    if not url or not ctl:
        sys.exit("soak: no broker: evaluate `scripts/broker env DIR` first")
    rng = random.Random(args.seed)
    log(f"seed {args.seed}, {args.minutes} minutes, {len(NUMBERS)} devices")

    user, password = "soak-" + secrets.token_hex(4), secrets.token_hex(16)
    rabbitmqctl = shlex.split(ctl) + ["-q"]
    for argv in (["add_user", user, password], ["set_permissions", user, ".*", ".*", ".*"]):
        subprocess.run(rabbitmqctl + argv, check=True, capture_output=True)
    broker_port = pika.URLParameters(url).port
    ami_secret = "ami-" + secrets.token_hex(12)
    queue = "telquist.soak." + secrets.token_hex(4)

    pbx = Process("pbxsim", [os.path.abspath(args.pbxsim), "--port", "0", "--commands",
                             "--username", "telquist", "--endpoints", ",".join(NUMBERS),
                             "--ring-ms", "200", "--talk-ms", "1000"],
                  env={**os.environ, "PBXSIM_SECRET": ami_secret}, stdin=True)
    pbx_port = pbx.wait_for(r"listening on 127\.0\.0\.1:(\d+)").group(1)
    proxy = Proxy(broker_port)
    view = View(url, queue)
    view.pump(1)
    directory = tempfile.mkdtemp(prefix="telquist-soak.")
    with open(os.path.join(directory, "config.yml"), "w") as f:
        f.write(service_config(f"amqp://{user}:{password}@127.0.0.1:{proxy.port}/", queue,
                               pbx_port, ami_secret, DEVICES))
    service = Service(os.path.abspath(args.telquist), directory, [password, ami_secret])
    log(f"service output: {service.log_path}")

    faults = dict.fromkeys(args.faults.split(","), 0)
    if not faults.keys() <= set(FAULTS):
        sys.exit(f"soak: --faults: each one of {','.join(FAULTS)}")
    calls = rounds = failures = 0
    settle_times = []
    ends = time.monotonic() + args.minutes * 60

    def pump(seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            view.pump(min(1.0, deadline - time.monotonic()))
            service.check()
        service.sample()

    def fault():
        kind = rng.choice(list(faults))
        faults[kind] += 1
        log(f"fault: {kind}")
        if kind == "cut":
            proxy.cut()
        elif kind == "refuse":
            proxy.cut()
            proxy.refuse(rng.uniform(1, 8))
        elif kind == "blackhole":
            proxy.blackhole(rng.uniform(2, 8))
        elif kind == "pbx drop":
            pbx.send(f"drop {rng.randint(0, 4000)}ms")
        elif kind == "pbx restart":
            pbx.send(f"restart {rng.randint(0, 3000)}ms")
        else:
            subprocess.run(rabbitmqctl + ["stop_app"], check=True, capture_output=True)
            pump(rng.uniform(0, 2))
            subprocess.run(rabbitmqctl + ["start_app"], check=True, capture_output=True)

    def check(expected, what):
        """Seconds until the view shows `expected`; a failure when it does not within 60 s."""
        nonlocal failures
        started = time.monotonic()
        while (took := time.monotonic() - started) < 60:
            if all(view.last.get(n) == body for n, body in expected.items()):
                return took
            pump(0.2)
        failures += 1
        wrong = {n: view.last.get(n) for n, body in expected.items() if view.last.get(n) != body}
        log(f"round {rounds}: {what}: WRONG after 60 s: {wrong}")
        return None

    try:
        while time.monotonic() < ends:
            rounds += 1
            # Traffic: short calls between random devices, with one or two faults among them.
            fault_at = sorted(rng.uniform(0, 30) for _ in range(rng.randint(1, 2)))
            started = time.monotonic()
            while (elapsed := time.monotonic() - started) < 30:
                if fault_at and elapsed >= fault_at[0]:
                    fault_at.pop(0)
                    fault()
                a, b = rng.sample(NUMBERS, 2)
                pbx.send(f"call {a} {b} hold {rng.randint(200, 4000)}ms")
                calls += 1
                pump(rng.uniform(0.05, 0.6))
            # Every call placed above is over within 5 s; then a few calls held up.
            pump(6)
            held = rng.sample(NUMBERS, 6)
            pbx.skip()
            expected = {n: status(n, "IDLE") for n in NUMBERS}
            for caller, callee in zip(held[0::2], held[1::2]):
                pbx.send(f"call {caller} {callee} hold 40s")
                ids = pbx.wait_for(rf"^pbxsim: call \d+ {caller} -> {callee} dialed: (\S+) (\S+)$")
                expected[caller] = status(caller, "TALKING", [call(ids.group(1), caller, callee)])
                expected[callee] = status(callee, "TALKING", [call(ids.group(2), caller, callee)])
                calls += 1
            took = check(expected, "three calls held up")
            if took is not None:
                settle_times.append(took)
            check({n: status(n, "IDLE") for n in NUMBERS}, "every device idle")
            rss = service.rss[-1][2] if service.rss else '?'
            log(f"round {rounds}: {calls} calls, {view.messages} messages, "
                f"{service.starts - 1} restarts, rss {rss} kB")
        stop_status = service.stop()
    finally:
        if service.process.running():
            service.process.stop()
        pbx.stop()
        proxy.close()
        view.close()
        subprocess.run(rabbitmqctl + ["delete_user", user], capture_output=True)

    last_pid = service.rss[-1][1]
    lived = [(t, kb) for t, pid, kb in service.rss if pid == last_pid]
    settle_times.sort()
    print(f"rounds={rounds} failed_checks={failures} calls={calls} messages={view.messages} "
          f"faults={sum(faults.values())} ({', '.join(f'{k} {v}' for k, v in faults.items())}) "
          f"service_restarts={service.starts - 1} stop_status={stop_status} "
          f"lines={service.lines} secret_lines={len(service.leaks)}")
    if settle_times:
        # From the held calls' placing to their statuses seen, faults of the round included.
        print(f"held_calls_seen_s p50={settle_times[len(settle_times) // 2]:.1f} "
              f"max={settle_times[-1]:.1f}")
    if lived:
        settled = [kb for t, kb in lived if t - lived[0][0] >= 120] or [lived[-1][1]]
        print(f"rss_kb of the last process: 2 min after its start {settled[0]}, "
              f"end {lived[-1][1]}, max {max(kb for _, kb in lived)}, "
              f"over {lived[-1][0] - lived[0][0]:.0f} s")
    sys.exit(0 if failures == 0 and not service.leaks and stop_status == 0 else 1)


if __name__ == "__main__":
    main()
