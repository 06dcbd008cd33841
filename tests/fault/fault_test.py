#!/usr/bin/python3
"""Faults as an operator meets them: the service's binary, the real broker, the PBX simulator, a
fault proxy of the test's own between the service and the broker, and pika recording what was
published. Every scenario ends with SIGTERM (exit 0 within 10 s) unless the fault itself ends the
service, and every line the service printed is searched for the AMQP password and the AMI secret.

    /usr/bin/python3 tests/fault/fault_test.py --telquist build/release/telquist \
        --pbxsim build/release/pbxsim  (with `scripts/broker env` evaluated, as scripts/test does)
"""

import os
import secrets
import shlex
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

import pika

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from processes import Process  # noqa: E402
from proxy import Proxy  # noqa: E402
from recorder import Recorder  # noqa: E402
from service_config import QUEUE_EXPIRES_MS, service_config  # noqa: E402
from suite import main  # noqa: E402

BINARIES = {}
PREFIX = "c.1.n.2.p.3.pbx.4"
NUMBERS = ["101", "102", "103", "104"]
DEVICES = [{"phone_number": n, "fullname": f"Phone {n}", "location_id": "1",
            "location_type": "BOOTH", "type": "SIP"} for n in NUMBERS]
FULLINFO = PREFIX + ".fullinfo"
# The broker that scripts/broker starts offers this heartbeat interval.
HEARTBEAT_S = float(os.environ.get("TELQUIST_BROKER_HEARTBEAT", "3"))
USER = {}  # the AMQP user of this run, with a password of its own (set up once)


def setUpModule():
    url = os.environ.get("TELQUIST_AMQP_URL")
    ctl = os.environ.get("TELQUIST_RABBITMQCTL")
    if not url or not ctl:
        raise unittest.SkipTest("no broker: evaluate `scripts/broker env DIR` first")
    name, password = "fault-" + secrets.token_hex(4), secrets.token_hex(16)
    for argv in (["add_user", name, password], ["set_permissions", name, ".*", ".*", ".*"]):
        subprocess.run(shlex.split(ctl) + ["-q"] + argv, check=True, capture_output=True)
    parsed = urllib.parse.urlsplit(url)
    USER.update(name=name, password=password, port=parsed.port, admin_url=url, ctl=ctl)


def tearDownModule():
    if USER:
        subprocess.run(shlex.split(USER["ctl"]) + ["-q", "delete_user", USER["name"]],
                       capture_output=True)


def status_key(number):
    return f"{PREFIX}.d.{number}.device_status"


class SilentServer:
    """Accepts connections and never says a word: a PBX that does not greet."""

    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self.accepted = threading.Event()
        self._held = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            self._held.append(conn)
            self.accepted.set()

    def close(self):
        self._listener.close()
        for conn in self._held:
            conn.close()


class HostileAmi(SilentServer):
    """Greets and accepts any login, then sends what a broken or hostile PBX might: one line far
    longer than any real one, lines that are not headers, bytes that are not text, and an event
    with very many headers."""

    def _run(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            self._held.append(conn)
            threading.Thread(target=self._talk, args=(conn,), daemon=True).start()

    def _talk(self, conn):
        try:
            conn.sendall(b"Asterisk Call Manager/11.0.0\r\n")
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            conn.sendall(b"Response: Success\r\nMessage: Authentication accepted\r\n\r\n")
            self.accepted.set()
            conn.sendall(b"Event: DialBegin\r\nCallerIDNum: " + b"9" * 4_000_000 + b"\r\n\r\n")
            conn.sendall(b"no colon here\r\n:\r\n: \r\n\x00\xff\xfe\r\n\r\n")
            conn.sendall(b"Event: Hangup\r\n" + b"".join(
                b"X-%d: y\r\n" % i for i in range(200_000)) + b"\r\n")
        except OSError:
            pass


class Fault(unittest.TestCase):
    def setUp(self):
        self.secret = "ami-" + secrets.token_hex(12)
        self.queue = "telquist.fault." + secrets.token_hex(4)
        self.proxy = Proxy(USER["port"])
        self.addCleanup(self.proxy.close)
        self.recorder = Recorder(USER["admin_url"], "amq.topic", PREFIX + ".#")
        self.addCleanup(self.recorder.close)
        self.recorder.declare(self.queue, {"x-expires": QUEUE_EXPIRES_MS})
        self.addCleanup(self.recorder.delete, self.queue)
        self.service = None

    def start_pbx(self):
        self.pbx = Process(
            "pbxsim",
            [BINARIES["pbxsim"], "--port", "0", "--commands", "--username", "telquist",
             "--endpoints", ",".join(NUMBERS), "--ring-ms", "100", "--talk-ms", "100"],
            env={**os.environ, "PBXSIM_SECRET": self.secret}, stdin=True)
        self.addCleanup(self.pbx.stop)
        return self.pbx.wait_for(r"listening on 127\.0\.0\.1:(\d+)").group(1)

    def start_service(self, pbx_port, wait_bootstrap=True):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        url = f"amqp://{USER['name']}:{USER['password']}@127.0.0.1:{self.proxy.port}/"
        with open(os.path.join(directory.name, "config.yml"), "w") as f:
            f.write(service_config(url, self.queue, pbx_port, self.secret, DEVICES))
        self.service = Process("telquist", [BINARIES["telquist"], "--config-dir", directory.name])
        self.addCleanup(self.service.stop)
        self.addCleanup(self.check_no_secret)
        if wait_bootstrap:
            self.service.wait_for(r"\tservice bootstrap completed\t", timeout=15)

    def check_no_secret(self):
        self.service.drain()
        for line in self.service.lines:
            self.assertNotIn(USER["password"], line)
            self.assertNotIn(self.secret, line)

    def stop_service(self):
        """SIGTERM: the service ends with 0 within 10 s."""
        started = time.monotonic()
        self.service.signal()
        self.assertEqual(self.service.wait_exit(10), 0, self.service.output())
        return time.monotonic() - started

    def call_flows(self, caller, callee):
        """A call placed now reaches the broker: the caller's TALKING status is published."""
        since = len(self.recorder.messages)
        self.pbx.send(f"call {caller} {callee} hold 1s")
        self.recorder.wait_until(
            lambda m: m.routing_key == status_key(caller) and '"TALKING"' in m.body, since, 15)

    def started(self):
        pbx_port = self.start_pbx()
        self.start_service(pbx_port)
        self.pbx.wait_for(r"^pbxsim: login accepted for telquist$")
        self.recorder.wait_until(lambda m: m.routing_key == FULLINFO, timeout=15)
        # Steady state: the consumer answers requests (a cut during its set-up is another case).
        self.recorder.request(self.queue, "REQ_PBX_GET_FULLINFO")
        self.recorder.wait_until(lambda m: m.routing_key == FULLINFO, 1, 15)

    def test_short_broker_outage_is_survived_and_statuses_flow_again(self):
        self.started()
        self.call_flows("101", "102")
        self.proxy.refuse(2)
        self.proxy.cut()
        cut = time.monotonic()
        self.service.wait_for(r"connection closed, try to reconnect")
        self.service.wait_for(r"\treconnect success\t", timeout=10)
        print(f"\nshort outage: reconnected {self.service.matched_at - cut:.1f} s after the cut",
              file=sys.stderr)
        self.call_flows("103", "104")
        self.call_flows("101", "102")
        self.assertTrue(self.service.running())
        self.stop_service()

    def test_link_cut_right_after_start_up_is_survived(self):
        pbx_port = self.start_pbx()
        self.start_service(pbx_port)
        self.proxy.cut()
        self.service.wait_for(r"\treconnect success\t", timeout=10)
        self.pbx.wait_for(r"^pbxsim: login accepted for telquist$")
        since = len(self.recorder.messages)
        self.recorder.request(self.queue, "REQ_PBX_GET_FULLINFO")
        self.recorder.wait_until(lambda m: m.routing_key == FULLINFO, since, 15)
        self.call_flows("101", "102")
        self.stop_service()

    def test_long_broker_outage_ends_the_service_in_order_with_1(self):
        self.started()
        self.proxy.refuse(60)
        self.proxy.cut()
        cut = time.monotonic()
        self.assertEqual(self.service.wait_exit(20), 1, self.service.output())
        print(f"\nlong outage: exit 1 {time.monotonic() - cut:.1f} s after the cut", file=sys.stderr)

    def test_blackholed_link_is_noticed_within_three_heartbeat_intervals(self):
        self.started()
        self.proxy.blackhole(3 * HEARTBEAT_S + 1)
        holed = time.monotonic()
        self.service.wait_for(r"connection closed, try to reconnect", timeout=3 * HEARTBEAT_S)
        noticed = self.service.matched_at - holed
        print(f"\nblackhole: noticed after {noticed:.1f} s", file=sys.stderr)
        self.assertLessEqual(noticed, 3 * HEARTBEAT_S)
        # The service lives on or ends in order with 1 (the 5 s rule); either way SIGTERM or its
        # own end comes within 10 s.
        if self.service.running():
            started = time.monotonic()
            self.service.signal()
            self.assertIn(self.service.wait_exit(10), (0, 1), self.service.output())
            self.assertLess(time.monotonic() - started, 10)

    def test_pbx_session_dropped_during_calls_comes_back_and_statuses_flow(self):
        self.started()
        self.pbx.send("call 101 102 hold 30s")
        self.pbx.send("call 103 104 hold 30s")
        self.recorder.wait_until(
            lambda m: m.routing_key == status_key("104") and '"TALKING"' in m.body, timeout=15)
        self.pbx.send("drop 2s")
        self.pbx.wait_for(r"^pbxsim: login accepted for telquist$", timeout=20)
        since = len(self.recorder.messages)
        self.recorder.wait_until(lambda m: m.routing_key == FULLINFO, since, 15)
        self.call_flows("102", "101")
        self.stop_service()

    def test_pbx_that_never_greets_leaves_the_service_stoppable(self):
        silent = SilentServer()
        self.addCleanup(silent.close)
        self.start_service(silent.port, wait_bootstrap=False)
        self.assertTrue(silent.accepted.wait(15))
        self.recorder.pump(1)
        self.assertTrue(self.service.running(), self.service.output())
        # Start-up waits on the greeting, and signals keep their default effect until start-up
        # is done: SIGTERM ends the process at once, though not with 0.
        self.service.signal()
        self.assertIn(self.service.wait_exit(10), (0, -15), self.service.output())

    def test_hostile_ami_input_leaves_the_service_running(self):
        hostile = HostileAmi()
        self.addCleanup(hostile.close)
        self.start_service(hostile.port, wait_bootstrap=False)
        self.assertTrue(hostile.accepted.wait(20))
        # The oversized line ends the session (it is not buffered without limit); start-up then
        # goes on without the PBX, which is logged in again and again, each time the same.
        self.service.wait_for(r"ami line longer than \d+ bytes", timeout=10)
        self.service.wait_for(r"\tservice bootstrap completed\t", timeout=20)
        self.recorder.pump(1)
        self.assertTrue(self.service.running(), self.service.output())
        self.stop_service()

    def test_hostile_requests_are_not_acked_without_an_answer_and_the_service_lives(self):
        self.started()
        # Within the broker's frame size: a header table near 100 kB, many headers, an opcode of
        # the wrong type, one that names nothing, none at all, and a body that is not text.
        huge = "x" * 100_000
        many = {f"h{i}": i for i in range(5000)}
        for headers in ({"opcode": 12345}, {"opcode": "no-such-op"}, {"opcode": huge},
                        {"opcode": "REQ_PBX_GET_FULLINFO", "k": huge}, {**many, "opcode": "REQ_PBX_GET_FULLINFO"}, {},
                        {"opcode": {"nested": {"deeper": [1, 2, 3]}}}):
            self.recorder._channel.basic_publish(
                "", self.queue, b"\x00\xff" * 1000, pika.BasicProperties(headers=headers))
        self.recorder.pump(1)
        # A valid request behind them still gets its answer.
        since = len(self.recorder.messages)
        self.recorder.request(self.queue, "REQ_PBX_GET_FULLINFO")
        self.recorder.wait_until(lambda m: m.routing_key == FULLINFO, since, 15)
        # Every hostile request was settled (none left ready in the queue) and the valid one
        # behind them was answered above.
        self.assertEqual(self.recorder.wait_ready_count(self.queue, 0, 1), 0)
        self.assertTrue(self.service.running(), self.service.output())
        self.stop_service()

    def test_sigterm_during_a_broker_outage_exits_0_within_10_s(self):
        self.started()
        self.proxy.refuse(30)
        self.proxy.cut()
        self.service.wait_for(r"connection closed, try to reconnect")
        self.stop_service()

    def test_sigterm_during_a_blackholed_link_exits_0_within_10_s(self):
        self.started()
        self.proxy.blackhole(30)
        self.recorder.pump(1)
        self.stop_service()


    def test_sigterm_during_a_memory_alarm_exits_0_within_10_s(self):
        """A blocked broker reads nothing, so connection.close-ok never comes: the stop must not
        wait for it."""
        self.started()
        ctl = shlex.split(USER["ctl"]) + ["-q"]
        watermark = ctl + ["set_vm_memory_high_watermark"]
        subprocess.run(watermark + ["absolute", "10MB"], check=True, capture_output=True)
        self.addCleanup(subprocess.run, watermark + ["0.4"], capture_output=True)
        self.pbx.send("call 101 102 hold 1s")

        # The broker blocks the service's connection once it publishes into the alarm.
        def service_blocked():
            listed = subprocess.run(ctl + ["list_connections", "user", "state"],
                                    capture_output=True, text=True).stdout
            return any(line.split() == [USER["name"], "blocked"] for line in listed.splitlines())
        deadline = time.monotonic() + 60
        while not service_blocked():
            self.assertLess(time.monotonic(), deadline, "the broker never blocked the service")
        took = self.stop_service()
        print(f"\nmemory alarm: SIGTERM to exit 0 in {took:.2f} s", file=sys.stderr)
        self.service.wait_for(r"\tdisconnected\t", timeout=1)

if __name__ == "__main__":
    main(BINARIES, ["telquist", "pbxsim"])
