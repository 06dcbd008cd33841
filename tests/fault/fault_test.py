#!/usr/bin/python3
"""Faults as an operator meets them: the service's binary, the real broker, the PBX simulator, a
fault proxy of the test's own between the service and the broker, and pika recording what was
published. Every scenario ends with SIGTERM (exit 0 within 10 s) unless the fault itself ends the
service, and every line the service printed is searched for the AMQP password and the AMI secret.
The scenario that kills the broker's process boots a broker of its own for it (scripts/broker).

    PYTHONPATH=tests /usr/bin/python3 tests/fault/fault_test.py --telquist build/release/telquist \
        --pbxsim build/release/pbxsim  (with `scripts/broker env` evaluated, as scripts/test does)
"""

import os
import re
import secrets
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

import pika

from harness.bodies import call, compact, status
from harness.phone_book import booths
from harness.processes import Process
from harness.proxy import Proxy
from harness.recorder import Recorder
from harness.service_config import PREFIX, QUEUE_EXPIRES_MS, service_config
from harness.site import start_service
from harness.suite import main

BINARIES = {}
# The service's publish-target.in-flight; unset: the default, one message at a time.
IN_FLIGHT = os.environ.get("TELQUIST_FAULT_IN_FLIGHT")
BROKER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                             "broker")
NUMBERS = ["101", "102", "103", "104"]
DEVICES = booths(NUMBERS)
FULLINFO = PREFIX + ".fullinfo"
# The broker that scripts/broker starts offers this heartbeat interval.
HEARTBEAT_S = float(os.environ.get("TELQUIST_BROKER_HEARTBEAT", "3"))
# The service takes the broker's offer up to 10 s (10 s when none is offered) and ends a link when
# no frame came within one and a half of those intervals.
MISSED_HEARTBEAT_S = 1.5 * (min(HEARTBEAT_S, 10) if HEARTBEAT_S else 10)
# From the service's clock firing to the test reading its log line: one line through a pipe and
# a thread of the test, on a machine that may be loaded (the line itself names the bound applied).
NOTICE_LATENCY_S = 1.0
USER = {}  # the AMQP user of this run, with a password of its own (set up once)


def rabbitmqctl(broker, *argv):
    """Runs rabbitmqctl against `broker` (a dict of make_user), failing on a non-zero status."""
    return subprocess.run(shlex.split(broker["ctl"]) + ["-q", *argv], check=True,
                          capture_output=True, text=True).stdout


def make_user(url, ctl):
    """An AMQP user of its own, with a random password, on the broker that `ctl` controls."""
    broker = {"name": "fault-" + secrets.token_hex(4), "password": secrets.token_hex(16),
              "port": urllib.parse.urlsplit(url).port, "admin_url": url, "ctl": ctl}
    rabbitmqctl(broker, "add_user", broker["name"], broker["password"])
    rabbitmqctl(broker, "set_permissions", broker["name"], ".*", ".*", ".*")
    return broker


def setUpModule():
    url = os.environ.get("TELQUIST_AMQP_URL")
    ctl = os.environ.get("TELQUIST_RABBITMQCTL")
    if not url or not ctl:
        raise unittest.SkipTest("no broker: evaluate `scripts/broker env DIR` first")
    USER.update(make_user(url, ctl))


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


class Scenario(unittest.TestCase):
    """What every scenario shares: a fault proxy in front of the broker, pika recording what the
    service publishes, the PBX simulator and the service itself."""

    def broker(self):
        return USER

    def setUp(self):
        self.secret = "ami-" + secrets.token_hex(12)
        self.passwords = [self.broker()["password"]]  # every AMQP password the service was given
        self.queue = "telquist.fault." + secrets.token_hex(4)
        self.proxy = Proxy(self.broker()["port"])
        self.addCleanup(self.proxy.close)
        self.recorder = self.record()
        self.service = None

    def record(self):
        """pika recording what is published, with the service's queue declared (and deleted at the
        end) as the service declares it."""
        recorder = Recorder(self.broker()["admin_url"], "amq.topic", PREFIX + ".#")
        self.addCleanup(recorder.close)
        recorder.declare(self.queue, {"x-expires": QUEUE_EXPIRES_MS})
        self.addCleanup(self.delete_queue, recorder)
        return recorder

    def delete_queue(self, recorder):
        try:
            recorder.delete(self.queue)
        except (pika.exceptions.ChannelWrongStateError, pika.exceptions.StreamLostError):
            pass  # the broker was killed under this recorder; a later one deletes the queue

    def start_pbx(self, *flags):
        self.pbx = Process(
            "pbxsim",
            [BINARIES["pbxsim"], "--port", "0", "--commands", "--username", "telquist",
             "--endpoints", ",".join(NUMBERS), "--ring-ms", "100", "--talk-ms", "100", *flags],
            env={**os.environ, "PBXSIM_SECRET": self.secret}, stdin=True)
        self.addCleanup(self.pbx.stop)
        return self.pbx.wait_for(r"listening on 127\.0\.0\.1:(\d+)").group(1)

    def start_service(self, pbx_port, wait_bootstrap=True, broker_port=None):
        """The service, through the proxy unless `broker_port` is given. Its secrets are kept out
        of the configuration as a site keeps them: the broker's password a service credential
        (CREDENTIALS_DIRECTORY), the AMI secret a file of the owner's alone named by its path."""
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        user = self.broker()
        url = f"amqp://{user['name']}@127.0.0.1:{broker_port or self.proxy.port}/"
        credentials = os.path.join(directory.name, "credentials")
        os.mkdir(credentials, 0o700)
        ami_file = os.path.join(directory.name, "ami-password")
        for path, secret in ((os.path.join(credentials, "broker-password"), user["password"]),
                             (ami_file, self.secret)):
            with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write(secret + "\n")
        config = service_config(url, self.queue, pbx_port, self.secret, DEVICES,
                                in_flight=int(IN_FLIGHT) if IN_FLIGHT else None,
                                broker_password_file="broker-password", ami_password_file=ami_file)
        self.service = start_service(self, BINARIES["telquist"], config,
                                     env={**os.environ, "CREDENTIALS_DIRECTORY": credentials})
        self.addCleanup(self.check_no_secret, self.service)
        if wait_bootstrap:
            self.service.wait_for(r"\tservice bootstrap completed\t", timeout=15)
        return self.service

    def check_no_secret(self, service):
        service.drain()
        for line in service.lines:
            for password in self.passwords:
                self.assertNotIn(password, line)
            self.assertNotIn(self.secret, line)

    def stop_service(self, service=None):
        """SIGTERM: the service ends with 0 within 10 s."""
        service = service or self.service
        started = time.monotonic()
        service.signal()
        self.assertEqual(service.wait_exit(10), 0, service.output())
        return time.monotonic() - started

    def call_flows(self, caller, callee):
        """A call placed now reaches the broker: the caller's TALKING status is published."""
        since = len(self.recorder.messages)
        self.pbx.send(f"call {caller} {callee} hold 1s")
        self.recorder.wait_until(
            lambda m: m.routing_key == status_key(caller) and '"TALKING"' in m.body, since, 15)

    def started(self, *pbx_flags, broker_port=None):
        self.pbx_port = self.start_pbx(*pbx_flags)
        self.start_service(self.pbx_port, broker_port=broker_port)
        self.pbx.wait_for(r"^pbxsim: login accepted for telquist$")
        self.recorder.wait_until(lambda m: m.routing_key == FULLINFO, timeout=15)
        # Steady state: the consumer answers requests (a cut during its set-up is another case).
        since = len(self.recorder.messages)
        self.recorder.request(self.queue, "REQ_PBX_GET_FULLINFO")
        self.recorder.wait_until(lambda m: m.routing_key == FULLINFO, since, 15)

    def connection_states(self):
        """The states of the broker connections of this run's user ("running", "blocked"...)."""
        user = self.broker()
        out = rabbitmqctl(user, "list_connections", "-s", "user", "state")
        return [line.split("\t")[1] for line in out.splitlines()
                if line.split("\t")[0] == user["name"]]

    def wait_blocked(self, timeout=15):
        """Until the broker holds the service's connection blocked (it published under an alarm)."""
        deadline = time.monotonic() + timeout
        while "blocked" not in self.connection_states():
            self.assertLess(time.monotonic(), deadline, "the service's connection is not blocked")
            self.recorder.pump(0.1)

    def raise_memory_alarm(self):
        """Publishing stops on the whole broker until the cleanup (or lift_memory_alarm)."""
        rabbitmqctl(self.broker(), "set_vm_memory_high_watermark", "absolute", "10MB")
        self.addCleanup(self.lift_memory_alarm)

    def lift_memory_alarm(self):
        rabbitmqctl(self.broker(), "set_vm_memory_high_watermark", "0.4")

    def follows_the_5_s_rule(self, service, back):
        """The 5 s rule for a broker link that came back `back` seconds after its loss: back
        within 3.5 s (the next attempt, at most 1 s later, comes before the 5 s are up) it must
        reconnect; back after 5 s it must end in order with 1; in between either. True when it
        reconnected."""
        if back < 3.5:
            service.wait_for(r"\treconnect success\t", timeout=10)
            return True
        if back < 5:  # a race either way
            try:
                service.wait_for(r"\treconnect success\t", timeout=3)
                return True
            except AssertionError:
                pass
        self.assertEqual(service.wait_exit(20), 1, service.output())
        return False


class Fault(Scenario):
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
        print(f"\nlong outage: exit 1 {time.monotonic() - cut:.1f} s after the cut",
              file=sys.stderr)

    def test_blackholed_link_is_noticed_within_one_and_a_half_heartbeat_intervals(self):
        self.started()
        # Held well past the bound, so that only the heartbeat check can notice it.
        self.proxy.blackhole(3 * HEARTBEAT_S + 1)
        holed = time.monotonic()  # no byte has passed since
        bound_ms = int(MISSED_HEARTBEAT_S * 1000)
        # The wait is generous; the bound is asserted on what it returns.
        self.service.wait_for(
            r"connection closed, try to reconnect\t.*"
            rf"no frame from the broker within {bound_ms} ms: heartbeat missed",
            timeout=3 * HEARTBEAT_S)
        noticed = self.service.matched_at - holed
        print(f"\nblackhole: noticed after {noticed:.2f} s (bound {MISSED_HEARTBEAT_S:.1f} s)",
              file=sys.stderr)
        self.assertLessEqual(noticed, MISSED_HEARTBEAT_S + NOTICE_LATENCY_S)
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
        # the wrong type, one that names nothing, none at all, a body that is not text, and a
        # header table nested deeper than the service reads (rejected, the connection kept).
        huge = "x" * 100_000
        many = {f"h{i}": i for i in range(5000)}
        deep = {}
        for _ in range(200):
            deep = {"k": deep}
        for headers in ({"opcode": 12345}, {"opcode": "no-such-op"}, {"opcode": huge},
                        {"opcode": "REQ_PBX_GET_FULLINFO", "k": huge},
                        {**many, "opcode": "REQ_PBX_GET_FULLINFO"}, {},
                        {"opcode": {"nested": {"deeper": [1, 2, 3]}}},
                        {"opcode": "REQ_PBX_GET_FULLINFO", "deep": deep}):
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
        self.service.wait_for(r"\trejected undecodable message\t.*field tables nested too deep")
        self.assertNotIn("try to reconnect", self.service.output())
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
        self.proxy.blackhole(30)  # returns once no byte passes
        self.stop_service()

    # Logins refused, then accepted again: each way the broker can refuse a reconnect.
    LOGIN_REFUSALS = {
        "password changed": (lambda u: ("change_password", u["name"], secrets.token_hex(16)),
                             lambda u: ("change_password", u["name"], u["password"])),
        "vhost permission removed": (lambda u: ("clear_permissions", u["name"]),
                                     lambda u: ("set_permissions", u["name"], ".*", ".*", ".*")),
    }

    def refuse_logins(self, how):
        """From now on the broker refuses the service's logins, until the returned call."""
        refuse, accept = self.LOGIN_REFUSALS[how]
        user = self.broker()
        argv = refuse(user)
        if argv[0] == "change_password":
            self.passwords.append(argv[2])
        rabbitmqctl(user, *argv)
        accepted = []

        def accept_logins():
            if not accepted:
                accepted.append(True)
                rabbitmqctl(user, *accept(user))
        self.addCleanup(accept_logins)
        return accept_logins

    def test_vhost_permission_removed_then_restored_follows_the_5_s_rule(self):
        # A refused vhost is answered at once and retried every second like any other failed
        # reconnect, so the 5 s rule decides: permission back in time (a rabbitmqctl call, 0.6 s
        # idle, seconds on a loaded machine) is survived and statuses flow on; later, the service
        # ends in order with 1.
        self.started()
        accept = self.refuse_logins("vhost permission removed")
        self.proxy.cut()
        cut = time.monotonic()
        self.service.wait_for(r"\treconnect error\t.*no access to this vhost")
        accept()
        restored = time.monotonic() - cut
        survived = self.follows_the_5_s_rule(self.service, restored)
        if survived:
            outcome = f"reconnected {self.service.matched_at - cut:.1f} s after the cut"
            self.call_flows("101", "102")
            self.assertTrue(self.service.running())
            self.stop_service()
        else:
            outcome = f"exit 1 {self.service.times[-1] - cut:.1f} s after the cut"
        print(f"\nvhost permission removed: restored {restored:.1f} s after the cut; {outcome}",
              file=sys.stderr)
        if not survived:
            # Right for so late a restore, but the branch this scenario is for (a refused vhost
            # survived) was not reached: say so rather than pass.
            self.skipTest(f"load delayed the restore to {restored:.1f} s after the cut ({outcome}):"
                          f" the survive branch was not exercised")

    def test_password_changed_ends_the_service_in_order_and_a_restart_logs_in_once_restored(self):
        # The broker answers a wrong password only after a pause of its own (3 s), so the first
        # refusal uses up most of the 5 s: the service ends with 1 in order, and the service
        # manager's restart logs in once the password is right again.
        self.started()
        accept = self.refuse_logins("password changed")
        self.proxy.cut()
        cut = time.monotonic()
        self.service.wait_for(r"\treconnect error\t.*Exception \(403\)")
        refused = self.service.matched_at - cut
        accept()
        self.assertEqual(self.service.wait_exit(20), 1, self.service.output())
        ended = self.service.times[-1] - cut  # its last line
        since = len(self.recorder.messages)
        self.start_service(self.pbx_port)
        self.recorder.wait_until(lambda m: m.routing_key == FULLINFO, since, 15)
        self.call_flows("103", "104")
        print(f"\npassword changed: refused {refused:.1f} s, exit 1 {ended:.1f} s after the cut; "
              f"restarted, statuses flow {time.monotonic() - cut:.1f} s after it", file=sys.stderr)
        self.stop_service()

    def test_sigterm_while_logins_are_refused_exits_0_within_10_s(self):
        self.started()
        self.refuse_logins("password changed")
        self.proxy.cut()
        self.service.wait_for(r"\treconnect error\t")
        self.stop_service()

    def expected_statuses(self, calls):
        """Per device, the bodies that the pbxsim calls announced so far imply, in order: each
        call is one after another (pbxsim --rate 0), so a device is never in two at once."""
        expected = {number: [] for number in NUMBERS}
        for line in self.pbx.drain():
            match = re.match(r"^pbxsim: call \d+ (\d+) -> (\d+) dialed: (\S+) (\S+)$", line)
            if not match:
                continue
            a, b, ua, ub = match.groups()
            ca, cb = call(ua, a, b), call(ub, a, b)
            # The order of one answered call, as the end-to-end test spells it out.
            for number, body in (
                    (a, status(a, "DIALING", [ca])), (b, status(b, "IDLE", [cb])),
                    (b, status(b, "RINGING", [cb])), (a, status(a, "DIALING", [ca])),
                    (b, status(b, "RINGING", [cb])), (b, status(b, "TALKING", [cb])),
                    (a, status(a, "TALKING", [ca])), (a, status(a, "IDLE")),
                    (a, status(a, "IDLE")), (b, status(b, "IDLE")), (b, status(b, "IDLE"))):
                expected[number].append(compact(body))
        self.assertEqual(sum(map(len, expected.values())), 11 * calls)
        return expected

    def test_flood_under_a_memory_alarm_loses_nothing_and_keeps_each_devices_order(self):
        calls = 1000
        self.started("--calls", str(calls), "--rate", "0", "--ring-ms", "1", "--talk-ms", "1")
        since = len(self.recorder.messages)
        self.raise_memory_alarm()
        self.pbx.send("start")
        began = time.monotonic()
        # The calls go on while nothing is confirmed: their events pile up in the service's queues
        # until the AMI client's is full (it says so), and then in the sockets' buffers, until the
        # PBX cannot write any more. Events no handler reads take no place in the queue, so the
        # calls may also all be sent before it is full: the alarm is lifted at either.
        full = done = None
        while full is None and done is None:
            self.assertLess(time.monotonic() - began, 60, "the calls neither filled nor ended")
            try:
                self.service.wait_for(r"\tconnection error\t.*events chan is full", timeout=0.1)
                full = self.service.matched_at
            except AssertionError:
                try:
                    done = self.pbx.wait_for(r"^pbxsim: calls done: ", timeout=0.1)
                except AssertionError:
                    pass
        held = len(self.recorder.messages) - since
        self.lift_memory_alarm()
        lifted = time.monotonic()
        if done is None:
            self.pbx.wait_for(r"^pbxsim: calls done: ", timeout=60)
        expected = self.expected_statuses(calls)
        self.recorder.wait_for(since + 11 * calls, timeout=60)
        drained = time.monotonic() - lifted
        got = {number: [] for number in NUMBERS}
        for message in self.recorder.messages[since:]:
            if message.routing_key.endswith(".device_status"):
                got[message.routing_key.split(".")[-2]].append(message.body)
        for number in NUMBERS:
            self.assertEqual(got[number], expected[number], number)
        with open(f"/proc/{self.service.pid()}/status") as f:
            peak = int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))
        print(f"\nflood under a memory alarm: {calls} calls, {11 * calls} status messages, "
              f"{held} arrived while blocked, "
              + (f"the AMI queue full {full - began:.1f} s after the calls began"
                 if full is not None else "every call sent before the AMI queue was full")
              + f", the alarm lifted after {lifted - began:.1f} s, the rest "
              f"{drained:.1f} s after the alarm was lifted; peak RSS {peak / 1024:.1f} MiB",
              file=sys.stderr)
        self.stop_service()

    def test_sigterm_during_a_memory_alarm_while_publishing_is_blocked_exits_0_within_10_s(self):
        """A blocked broker reads nothing, so connection.close-ok never comes: the stop must not
        wait for it."""
        self.started()
        self.raise_memory_alarm()
        self.pbx.send("call 101 102 hold 30s")
        self.wait_blocked()
        took = self.stop_service()
        print(f"\nmemory alarm: SIGTERM to exit 0 in {took:.2f} s", file=sys.stderr)
        self.service.wait_for(r"\tdisconnected\t", timeout=1)

    def unsettled(self):
        """(ready, unacknowledged) of the service's queue, as the broker counts them now."""
        out = rabbitmqctl(self.broker(), "list_queues", "-s", "name", "messages_ready",
                          "messages_unacknowledged")
        counts = {line.split("\t")[0]: line.split("\t")[1:] for line in out.splitlines()}
        return tuple(map(int, counts[self.queue]))

    def wait_settled(self, timeout=10):
        """Until no request of the service's queue is left ready or unacknowledged."""
        deadline = time.monotonic() + timeout
        while (left := self.unsettled()) != (0, 0):
            self.assertLess(time.monotonic(), deadline, f"ready, unacknowledged: {left}")
            self.recorder.pump(0.2)

    def requests_during_an_outage(self, count, down_s):
        """Cuts the link, refused for `down_s`, and sends `count` requests meanwhile (pika, to the
        broker itself). Returns how many messages had arrived when the first was sent."""
        # Every earlier request settled first, so that the counts below are the new ones only.
        self.wait_settled()
        self.proxy.refuse(down_s)
        self.proxy.cut()
        self.service.wait_for(r"connection closed, try to reconnect")
        since = len(self.recorder.messages)
        for _ in range(count):
            self.recorder.request(self.queue, "REQ_PBX_GET_FULLINFO")
        return since

    def test_requests_during_an_outage_are_answered_after_it_and_none_is_lost(self):
        self.started()
        count = 20
        since = self.requests_during_an_outage(count, 2)
        # Nobody consumes while the link is down: all the requests wait in the queue, none
        # delivered. Counted on the recorder's channel within the outage (rabbitmqctl may take
        # longer than that on a busy machine); the queue takes them a moment after the publishes.
        self.assertEqual(self.recorder.wait_ready_count(self.queue, count, timeout=1), count)
        self.service.wait_for(r"\treconnect success\t", timeout=10)
        answers = self.recorder.wait_for(since + count, timeout=20)[since:]
        self.assertTrue(all(m.routing_key == FULLINFO for m in answers), answers)
        # Every request acknowledged, once its answer was confirmed.
        self.wait_settled()
        self.stop_service()

    def test_requests_during_a_link_cut_get_one_answer_each(self):
        """A cut while answers go out: some are awaiting their confirmation, some wait at the
        hand-off. Their requests come back with the consumer's channel and are answered anew, so
        an answer of the lost link must not be published on the next one as well."""
        self.started()
        self.wait_settled()
        count = 30
        since = len(self.recorder.messages)
        for _ in range(count):
            self.recorder.request(self.queue, "REQ_PBX_GET_FULLINFO")
        self.recorder.wait_until(lambda m: m.routing_key == FULLINFO, since, 15)
        self.proxy.refuse(1)
        self.proxy.cut()
        before = len(self.recorder.messages) - since
        self.service.wait_for(r"\treconnect success\t", timeout=10)
        # The requests the cut gave back, unacknowledged, wait in the queue: the consumer starts
        # again only after its pause, seconds after the link is back.
        returned = self.recorder.ready_count(self.queue)
        self.recorder.wait_for(since + count, timeout=20)
        self.wait_settled()
        self.recorder.pump(2)  # an answer given twice would have come by now
        answers = [m for m in self.recorder.messages[since:] if m.routing_key == FULLINFO]
        print(f"\nlink cut while answering: {before} of {count} answers in before the cut, "
              f"{returned} requests given back, {len(answers)} answers in all", file=sys.stderr)
        # An answer given twice is the case no client can rule out: one the broker took before
        # the cut whose confirmation, or its request's acknowledgement, the cut lost; the request
        # comes back and is answered again. So each request given back may have two answers; any
        # more would be an answer of the lost link published on the next one as well.
        self.assertGreaterEqual(len(answers), count)
        self.assertLessEqual(len(answers), count + returned)
        self.stop_service()

    def test_sigterm_during_an_outage_with_requests_waiting_exits_0_and_acks_none(self):
        self.started()
        count = 5
        since = self.requests_during_an_outage(count, 30)
        self.stop_service()
        self.assertEqual(self.unsettled(), (count, 0))
        self.assertEqual(len(self.recorder.messages), since)


def free_ports(count):
    """Loopback ports free at the moment (held open together, so that they differ)."""
    socks = [socket.create_server(("127.0.0.1", 0)) for _ in range(count)]
    ports = [s.getsockname()[1] for s in socks]
    for sock in socks:
        sock.close()
    return ports


class KilledBroker(Scenario):
    """The broker's own process killed (SIGKILL) and started again. The suite boots a broker of
    its own for it, so that the shared one, which the other scenarios and suites use, lives on."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="telquist-fault-broker.")
        ports = free_ports(4)
        cls.env = {**os.environ, **dict(zip(
            ("TELQUIST_BROKER_PORT", "TELQUIST_BROKER_TLS_PORT", "TELQUIST_BROKER_DIST_PORT",
             "TELQUIST_BROKER_EPMD_PORT"), map(str, ports)))}
        try:
            subprocess.run([BROKER_SCRIPT, "start", cls.dir], env=cls.env, check=True,
                           capture_output=True, timeout=120)
            out = subprocess.run([BROKER_SCRIPT, "env", cls.dir], env=cls.env, check=True,
                                 capture_output=True, text=True).stdout
            exports = dict(shlex.split(line)[1].split("=", 1) for line in out.splitlines())
            cls.user = make_user(exports["TELQUIST_AMQP_URL"], exports["TELQUIST_RABBITMQCTL"])
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        subprocess.run([BROKER_SCRIPT, "stop", cls.dir], env=cls.env, capture_output=True)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def broker(self):
        return self.user

    def test_broker_killed_and_restarted_follows_the_5_s_rule_and_sigterm_exits_0(self):
        port = self.user["port"]
        # Straight to the broker, no proxy: the kill is seen as it is (a reset, then refusals).
        self.started(broker_port=port)
        first = self.service
        second = self.start_service(self.pbx_port, broker_port=port)
        with open(os.path.join(self.dir, "rabbit.pid")) as f:
            os.kill(int(f.read()), signal.SIGKILL)
        killed = time.monotonic()
        restart = subprocess.Popen([BROKER_SCRIPT, "restart", self.dir], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(restart.wait, 120)
        for service in (first, second):
            service.wait_for(r"connection closed, try to reconnect")
        # SIGTERM while the broker is down.
        self.stop_service(first)
        self.assertEqual(restart.wait(120), 0)
        back = time.monotonic() - killed
        # The 5 s rule: a broker back in time (a reconnect is tried every second) is survived; one
        # back later ends the service in order with 1, 5 s after the loss.
        if self.follows_the_5_s_rule(second, back):
            outcome = f"reconnected {second.matched_at - killed:.1f} s after the kill"
        else:
            ended = second.times[-1] - killed
            if back > 6:
                self.assertLess(ended, back)
            outcome = f"exit 1 {ended:.1f} s after the kill"
        # What the service manager does next: the service started again, statuses flow.
        self.recorder = self.record()
        since = len(self.recorder.messages)
        self.start_service(self.pbx_port, broker_port=port)
        self.recorder.wait_until(lambda m: m.routing_key == FULLINFO, since, 15)
        self.call_flows("101", "102")
        print(f"\nbroker kill -9: broker answering again {back:.1f} s after the kill; {outcome}; "
              f"statuses flowing again {time.monotonic() - killed:.1f} s after it", file=sys.stderr)
        self.stop_service()


if __name__ == "__main__":
    main(BINARIES, ["telquist", "pbxsim"])
