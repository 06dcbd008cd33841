#!/usr/bin/python3
"""The service under a service manager of the test's own: a notification socket that the test
binds and hands over in NOTIFY_SOCKET, with a short WATCHDOG_USEC. The binary runs against the real
broker that the test script starts and the PBX simulator.

    PYTHONPATH=tests /usr/bin/python3 tests/e2e/notify_test.py --telquist build/release/telquist \
        --pbxsim build/release/pbxsim        (with TELQUIST_AMQP_URL set, as scripts/test does)

--telquist may name any build of the binary, the one extracted from the package too.
"""

import json
import os
import re
import secrets
import selectors
import shlex
import signal
import socket
import subprocess
import time
import unittest

from harness.phone_book import ALICE, BOB, NOBODY
from harness.service_config import service_config
from harness.site import PREFIX, config_dir, open_site
from harness.suite import main

BINARIES = {}
DEVICES = [ALICE, NOBODY, BOB]
# 999 is unknown to the PBX: it leaves the phone book when the PBX answers at start, and stays
# when the start comes before the login.
LOGGED_IN = re.compile(r"^STATUS=broker connected, PBX logged in, [23] devices$")
LOGGED_OUT = re.compile(r"^STATUS=broker connected, PBX not logged in, [23] devices$")
WATCHDOG_USEC = 1_000_000
PING_PERIOD = WATCHDOG_USEC / 2 / 1e6


class Managed:
    """The service with a notification socket: every message it sends there, and every line of
    its output that was written before that message."""

    def __init__(self, argv, address, env):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        # An abstract name ("@..."): "\0..." for the kernel.
        self.socket.bind("\0" + address[1:] if address.startswith("@") else address)
        self.proc = subprocess.Popen(argv, env={**env, "NOTIFY_SOCKET": address},
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.output = b""
        self.messages = []  # (time.monotonic(), text, the output read before it)

    def _read_output(self):
        try:
            while chunk := os.read(self.proc.stdout.fileno(), 65536):
                self.output += chunk
        except BlockingIOError:
            pass

    def _pump(self, timeout):
        with selectors.DefaultSelector() as selector:
            selector.register(self.socket, selectors.EVENT_READ)
            selector.register(self.proc.stdout, selectors.EVENT_READ)
            for key, _ in selector.select(timeout):
                if key.fileobj is self.proc.stdout:
                    self._read_output()
        # The service writes a line before it sends what follows it, so output read after a
        # message has arrived holds every line written before that message.
        try:
            while True:
                data = self.socket.recv(4096, socket.MSG_DONTWAIT)
                self._read_output()
                self.messages.append((time.monotonic(), data.decode(), self.output.decode()))
        except BlockingIOError:
            pass

    def wait(self, predicate, timeout, count=1):
        """The `count`th message so far for which `predicate` holds, as (time, text, output before
        it); fails when there are not that many within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            matching = [m for m in self.messages if predicate(m[1])]
            if len(matching) >= count:
                return matching[count - 1]
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"no such message within {timeout} s: "
                                     f"{[m[1] for m in self.messages]}\n{self.output.decode()}")
            self._pump(min(remaining, 0.2))

    def after(self, mark, text):
        """Messages equal to `text` that arrived after the time `mark`."""
        return [m for m in self.messages if m[0] > mark and m[1] == text]

    def quiet_for(self, seconds):
        """Reads everything that arrives within `seconds`."""
        deadline = time.monotonic() + seconds
        while (remaining := deadline - time.monotonic()) > 0:
            self._pump(remaining)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.socket.close()


class UnderServiceManager(unittest.TestCase):
    def setUp(self):
        open_site(self, BINARIES["pbxsim"], "101=Alice,102=Bob", "--ring-ms", "100", "--talk-ms",
                  "100", kind="notify")
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("NOTIFY_", "WATCHDOG_"))}
        self.env["WATCHDOG_USEC"] = str(WATCHDOG_USEC)
        self.start_service()

    def ready(self):
        """Waits for READY=1 and checks that the start was complete when it came."""
        at, _, before = self.service.wait(lambda m: m == "READY=1", timeout=30)
        self.assertIn("\tservice bootstrap completed\t", before)
        self.assertEqual([m for m in self.service.messages if m[1] == "WATCHDOG=1" and m[0] < at],
                         [], "pings before readiness")
        return at

    def test_ready_after_start_status_watchdog_and_stopping(self):
        ready_at = self.ready()
        # The snapshot after the PBX login: the packaged binary works against its real peers.
        self.recorder.wait_until(lambda m: m.routing_key == PREFIX + ".fullinfo", timeout=15)
        self.service.wait(lambda m: LOGGED_IN.match(m), timeout=15)

        # The pings: at once, then every half interval.
        self.service.wait(lambda m: m == "WATCHDOG=1", timeout=10, count=6)
        pings = [m[0] for m in self.service.after(ready_at - 1, "WATCHDOG=1")]
        # A timer never fires early: no more than one ping per period since the first.
        self.assertLessEqual(len(pings), (pings[-1] - pings[0]) / PING_PERIOD + 1.5, pings)

        self.service.proc.send_signal(signal.SIGTERM)
        self.service.wait(lambda m: m == "STOPPING=1", timeout=10)
        self.assertEqual(self.service.proc.wait(timeout=15), 0)
        # A status line goes out when it changes, not with every look at the peers.
        statuses = [m[1] for m in self.service.messages if m[1].startswith("STATUS=")]
        self.assertFalse(any(a == b for a, b in zip(statuses, statuses[1:])), statuses)

    def test_status_follows_the_pbx(self):
        self.ready()
        self.service.wait(lambda m: LOGGED_IN.match(m), timeout=15)
        self.pbx.stop()
        self.service.wait(lambda m: LOGGED_OUT.match(m), timeout=15)

    def start_service(self, resync=False):
        """The service under the test's manager (its configuration with asterisk.resync)."""
        config = service_config(self.url, self.queue, self.pbx_port, self.secret, DEVICES,
                                resync=resync)
        self.service = Managed([BINARIES["telquist"], "--config-dir", config_dir(self, config)],
                               "@telquist-test-" + secrets.token_hex(8), self.env)
        self.addCleanup(self.service.stop)

    def test_memory_alarm_keeps_the_pings_and_loses_nothing(self):
        ctl = os.environ.get("TELQUIST_RABBITMQCTL")
        if not ctl:
            self.skipTest("TELQUIST_RABBITMQCTL is not set")
        self.ready()
        self.recorder.wait_until(lambda m: m.routing_key == PREFIX + ".fullinfo", timeout=15)

        # A memory alarm: the broker stops taking what the service publishes and confirms
        # nothing, so the loop waits on the publisher for as long as the alarm lasts. The loop
        # is not stuck, only held back by the broker: the pings go on.
        watermark = shlex.split(ctl) + ["set_vm_memory_high_watermark"]
        alarm = [True]

        def clear_alarm():
            if alarm[0]:
                subprocess.run(watermark + ["0.4"], check=True, capture_output=True)
                alarm[0] = False
        subprocess.run(watermark + ["absolute", "1"], check=True, capture_output=True)
        self.addCleanup(clear_alarm)
        since = len(self.recorder.messages)
        self.pbx.send("call 101 102")
        self.pbx.wait_for(r"^pbxsim: call 1 101 -> 102 dialed")
        called_at = time.monotonic()
        self.pbx.wait_for(r"^pbxsim: call 1 101 -> 102 ended", timeout=15)

        # Several watchdog intervals of alarm, every ping on time.
        self.service.quiet_for(5 * WATCHDOG_USEC / 1e6)
        pings = [m[0] for m in self.service.after(called_at, "WATCHDOG=1")]
        self.assertGreaterEqual(len(pings), 5, pings)
        gaps = [b - a for a, b in zip([called_at] + pings, pings + [time.monotonic()])]
        self.assertLess(max(gaps), WATCHDOG_USEC / 1e6, pings)
        self.assertEqual(len(self.recorder.messages), since, "published during the alarm")

        # Lifted: every status of the call arrives, each device's in order.
        clear_alarm()
        got = self.recorder.wait_for(since + 11, timeout=20)[since:]
        statuses = {"101": [], "102": []}
        for m in got:
            number = m.routing_key.split(".")[-2]
            statuses[number].append(json.loads(m.body)["status"])
        self.assertEqual(statuses["101"], ["DIALING", "DIALING", "TALKING", "IDLE", "IDLE"])
        self.assertEqual(statuses["102"], ["IDLE", "RINGING", "RINGING", "TALKING", "IDLE", "IDLE"])

    def test_loop_stuck_on_the_pbx_stops_the_pings(self):
        # The statuses are rebuilt from the PBX after each login, on the loop; a PBX that does
        # not answer the query holds the loop for the query's 3 s limit, three watchdog
        # intervals: the pings stop meanwhile, and come back once the loop moves on.
        self.service.stop()
        self.start_service(resync=True)
        self.ready()
        self.service.wait(lambda m: LOGGED_IN.match(m), timeout=15)
        self.pbx.send("delay CoreShowChannels 10s")
        mark = time.monotonic()
        self.pbx.send("drop")
        deadline = time.monotonic() + 30
        while "cannot rebuild device statuses" not in self.service.output.decode():
            self.assertLess(time.monotonic(), deadline, self.service.output.decode())
            self.service.quiet_for(0.2)
        failed_at = time.monotonic()
        pings = [m[0] for m in self.service.after(mark, "WATCHDOG=1") if m[0] <= failed_at]
        gaps = [b - a for a, b in zip([mark] + pings, pings + [failed_at])]
        self.assertGreater(max(gaps), WATCHDOG_USEC / 1e6 + PING_PERIOD, pings)
        count = len(self.service.after(0, "WATCHDOG=1"))
        self.service.wait(lambda m: m == "WATCHDOG=1", timeout=10, count=count + 1)


if __name__ == "__main__":
    main(BINARIES, ["telquist", "pbxsim"])
