#!/usr/bin/python3
"""End to end: the service's binary with a configuration of its own, the real broker that the test
script starts, the PBX simulator on a free port, and an AMQP client of the test's own (pika) that
records what the service publishes and sends it requests.

    PYTHONPATH=tests /usr/bin/python3 tests/e2e/e2e_test.py --telquist build/release/telquist \
        --pbxsim build/release/pbxsim        (with TELQUIST_AMQP_URL set, as scripts/test does)
"""

import json
import os
import shlex
import signal
import subprocess
import time
import unittest

from harness.bodies import call, compact, status
from harness.phone_book import ALICE, BOB, CAROL, NOBODY
from harness.service_config import service_config
from harness.site import PREFIX, open_site, start_service
from harness.suite import main

BINARIES = {}
# The phone book; 999 is no endpoint of the PBX.
DEVICES = [ALICE, NOBODY, BOB, CAROL]
KNOWN = [d for d in DEVICES if d["phone_number"] != "999"]


def log_message(line):
    """The message of a console log line (time, level, message, fields, tab-separated)."""
    parts = line.split("\t")
    return parts[2] if len(parts) >= 3 else None


class EndToEnd(unittest.TestCase):
    def setUp(self):
        open_site(self, BINARIES["pbxsim"], "101=Alice,102=Bob,103=Carol", "--ring-ms", "100",
                  "--talk-ms", "100")
        self.config = service_config(self.url, self.queue, self.pbx_port, self.secret, DEVICES)
        self.service = self.start_service(self.config)

    def start_service(self, config, flags=()):
        return start_service(self, BINARIES["telquist"], config, *flags)

    def started(self):
        """Waits for the start and the snapshot that follows the PBX login; returns it."""
        self.service.wait_for(r"\tservice bootstrap completed\t")
        self.pbx.wait_for(r"^pbxsim: login accepted for telquist$")
        return self.recorder.wait_until(lambda m: m.routing_key == PREFIX + ".fullinfo")

    def check_published(self, message, opcode, routing_key, body):
        self.assertEqual((message.routing_key, message.body), (routing_key, body))
        headers = dict(message.headers)
        timestamp = headers.pop("timestamp", None)
        self.assertEqual(headers, {"opcode": opcode, "topic": routing_key, "version": "v1.0"})
        self.assertLessEqual(abs(timestamp.timestamp() - time.time()), 60)
        self.assertEqual(message.properties.content_type, "application/json")
        self.assertEqual(message.properties.content_encoding, "utf-8")
        self.assertEqual(message.properties.delivery_mode, 1)

    def test_start_drops_unknown_endpoints_prints_the_phone_book_and_publishes_a_snapshot(self):
        snapshot = self.started()
        statuses = {d["phone_number"]: status(d["phone_number"], "IDLE") for d in KNOWN}

        dropped = [line for line in self.service.lines
                   if log_message(line) == "endpoint can't retrieved from pbx"]
        self.assertEqual(len(dropped), 1, self.service.output())
        self.assertEqual(json.loads(dropped[0].split("\t")[3])["phone-number"], "999")
        # The phone book and the statuses follow the log line, indented by two spaces.
        lines = self.service.lines
        start = next(i for i, l in enumerate(lines)
                     if log_message(l) == "'phone book' created successfully")
        printed = "\n".join(lines[start + 1:])
        expected = (json.dumps(KNOWN, indent=2) + "\n" +
                    json.dumps(dict(sorted(statuses.items())), indent=2) + "\n")
        self.assertTrue(printed.startswith(expected), printed)

        self.check_published(
            snapshot, "EV_PBX_FULLINFO", PREFIX + ".fullinfo",
            compact({"devices": KNOWN, "devices_status": dict(sorted(statuses.items()))}))

    def test_answered_call_publishes_every_status_change_in_order(self):
        self.started()
        before = len(self.recorder.messages)
        self.pbx.send("call 101 102")
        ids = self.pbx.wait_for(r"^pbxsim: call 1 101 -> 102 dialed: (\S+) (\S+)$")
        u1, u2 = ids.group(1), ids.group(2)
        c1, c2 = call(u1, "101", "102"), call(u2, "101", "102")
        expected = [
            ("101", status("101", "DIALING", [c1])),  # DialBegin: the caller, then the callee
            ("102", status("102", "IDLE", [c2])),
            ("102", status("102", "RINGING", [c2])),  # DeviceStateChange RINGING
            ("101", status("101", "DIALING", [c1])),  # INUSE changes nothing but is published
            ("102", status("102", "RINGING", [c2])),  # INUSE on answer
            ("102", status("102", "TALKING", [c2])),  # BridgeEnter, the callee first
            ("101", status("101", "TALKING", [c1])),
            ("101", status("101", "IDLE")),  # Hangup of the caller's channel
            ("101", status("101", "IDLE")),  # NOT_INUSE
            ("102", status("102", "IDLE")),
            ("102", status("102", "IDLE")),
        ]
        got = self.recorder.wait_for(before + len(expected))[before:]
        for message, (number, body) in zip(got, expected):
            self.check_published(message, "EV_PBX_DEVICE_STATUS",
                                 f"{PREFIX}.d.{number}.device_status", compact(body))

    def test_heartbeat_is_the_topology_then_every_status_in_phone_number_order(self):
        # In place of the service that beats hourly, one that beats every second.
        self.started()
        self.service.stop()
        since = len(self.recorder.messages)
        self.service = self.start_service(
            self.config.replace("send-interval: 3600", "send-interval: 1"))
        topology = self.recorder.wait_until(lambda m: m.routing_key == PREFIX + ".topology",
                                            since=since)
        self.check_published(topology, "EV_PBX_DEV_TOPOLOGY", PREFIX + ".topology",
                             compact({"devices": KNOWN}))
        # The snapshot of the login may come between them; nothing else does.
        start = next(i for i in range(since, len(self.recorder.messages))
                     if self.recorder.messages[i] is topology)
        numbers = sorted(d["phone_number"] for d in KNOWN)

        def beat():
            return [m for m in self.recorder.messages[start + 1:]
                    if not m.routing_key.endswith(".fullinfo")]

        self.recorder.wait_until(lambda _: len(beat()) >= len(numbers))
        for message, number in zip(beat(), numbers):
            self.check_published(message, "EV_PBX_DEVICE_STATUS",
                                 f"{PREFIX}.d.{number}.device_status",
                                 compact(status(number, "IDLE")))

    def test_full_information_request_is_answered_then_acknowledged(self):
        snapshot = self.started()
        # A request of another kind is not answered: it is rejected.
        self.recorder.request(self.queue, "REQ_SOMETHING_ELSE")
        self.recorder.request(self.queue, "REQ_PBX_GET_FULLINFO")
        answer = self.recorder.wait_until(lambda m: m.routing_key == PREFIX + ".fullinfo",
                                          since=self.recorder.messages.index(snapshot) + 1)
        self.check_published(answer, "EV_PBX_FULLINFO", PREFIX + ".fullinfo", snapshot.body)
        self.service.wait_for(r"\trejected message that is no request\t.*"
                              r'"opcode": "REQ_SOMETHING_ELSE"')

        ctl = os.environ.get("TELQUIST_RABBITMQCTL")
        if ctl:
            # Acknowledged once confirmed, the other rejected: nothing is left unacknowledged.
            deadline = time.monotonic() + 15
            while True:
                out = subprocess.run(
                    shlex.split(ctl) + ["list_queues", "-s", "name", "messages_unacknowledged"],
                    capture_output=True, text=True, check=True).stdout
                counts = dict(line.split("\t") for line in out.splitlines() if "\t" in line)
                if counts.get(self.queue) == "0":
                    break
                self.assertLess(time.monotonic(), deadline, f"unacknowledged: {out}")
        # Once the service is gone nothing comes back to the queue: it settled both.
        self.service.signal()
        self.assertEqual(self.service.wait_exit(), 0)
        self.assertEqual(self.recorder.ready_count(self.queue), 0)

    def test_a_request_behind_more_stray_messages_than_the_prefetch_window_is_answered(self):
        # A window of 20 and 25 messages that are no request (another opcode, none, a body over
        # the size limit) ahead of a request: each stray is rejected as the service meets it, so
        # the request gets its answer at once; and again, as after a reconnect.
        self.started()
        self.service.signal()
        self.assertEqual(self.service.wait_exit(), 0)
        since = len(self.recorder.messages)
        self.service = self.start_service(
            self.config.replace("  entry-point:\n", "  entry-point:\n    prefetch-count: 20\n"))
        # This service's own snapshot after its login, not the first one's.
        self.recorder.wait_until(lambda m: m.routing_key == PREFIX + ".fullinfo", since=since)
        for round_ in (1, 2):
            since = len(self.recorder.messages)
            for i in range(25):
                if i % 3 == 0:
                    self.recorder.request(self.queue, f"REQ_OTHER_{i}")
                elif i % 3 == 1:
                    self.recorder.request(self.queue, None)
                else:
                    self.recorder.request(self.queue, "REQ_PBX_GET_FULLINFO", b"x" * 70_000)
            sent = time.monotonic()
            self.recorder.request(self.queue, "REQ_PBX_GET_FULLINFO")
            self.recorder.wait_until(lambda m: m.routing_key == PREFIX + ".fullinfo", since=since)
            print(f"\nround {round_}: answered {time.monotonic() - sent:.3f} s after the request, "
                  "behind 25 stray messages")
        # Nothing was left unsettled: with the service gone, nothing comes back to the queue.
        self.service.signal()
        self.assertEqual(self.service.wait_exit(), 0)
        self.assertEqual(self.recorder.ready_count(self.queue), 0)
        # Each kind was warned about by what it was.
        lines = "\n".join(self.service.drain())
        for pattern in (r'\trejected message that is no request\t.*"opcode": "REQ_OTHER_0"',
                        r'\trejected message that is no request\t.*"opcode": "\(none\)"',
                        r'\trejected oversized message\t.*"error": "message body of 70000 bytes '
                        r'is over the limit of 65536 bytes"'):
            self.assertRegex(lines, pattern)

    def test_sigterm_stops_every_component_and_exits_0(self):
        self.started()
        self.service.signal()
        self.assertEqual(self.service.wait_exit(), 0)
        messages = [log_message(line) for line in self.service.lines]
        tail = messages[messages.index("waiting for shutdown to complete..."):]
        self.assertEqual(tail[-1], "shutdown completed", self.service.output())
        for line in ["shutdown signal received...", "disconnecting...", "disconnected"]:
            self.assertIn(line, tail)

    def test_sighup_is_ignored_with_a_warning_and_the_service_goes_on(self):
        self.started()
        self.service.skip()
        self.service.signal(signal.SIGHUP)
        self.service.wait_for(
            r"\twarn\tSIGHUP ignored: the configuration is read at start only; restart the "
            r"service to apply it\t")
        # Still at work: a call is published, and SIGTERM stops it as ever.
        before = len(self.recorder.messages)
        self.pbx.send("call 101 102")
        self.recorder.wait_until(
            lambda m: m.routing_key == PREFIX + ".d.101.device_status"
            and json.loads(m.body)["status"] == "DIALING", since=before)
        self.service.signal()
        self.assertEqual(self.service.wait_exit(), 0)

    def test_json_log_format_is_one_object_per_line_at_start_and_during_calls(self):
        # The console service of setUp makes way, once it is up, for one with JSON lines.
        self.started()
        self.service.signal()
        self.assertEqual(self.service.wait_exit(), 0)
        self.pbx.skip()
        before = len(self.recorder.messages)
        self.service = self.start_service(self.config, ["--log-format", "json"])
        self.service.wait_for(r'"msg":"service bootstrap completed"')
        self.pbx.wait_for(r"^pbxsim: login accepted for telquist$")
        self.recorder.wait_until(lambda m: m.routing_key == PREFIX + ".fullinfo", since=before)
        before = len(self.recorder.messages)
        self.pbx.send("call 101 102")
        # The call's last status: the callee idle again after talking.
        talked = self.recorder.wait_until(
            lambda m: m.routing_key == PREFIX + ".d.102.device_status"
            and json.loads(m.body)["status"] == "TALKING", since=before)
        self.recorder.wait_until(
            lambda m: m.routing_key == PREFIX + ".d.102.device_status"
            and json.loads(m.body)["status"] == "IDLE",
            since=self.recorder.messages.index(talked) + 1)
        self.service.signal()
        self.assertEqual(self.service.wait_exit(), 0)

        entries = []
        for line in self.service.lines:
            try:
                entry = json.loads(line)
            except ValueError:
                self.fail(f"not a JSON line: {line!r}\n" + self.service.output())
            self.assertIsInstance(entry, dict, line)
            self.assertEqual(list(entry)[:4], ["level", "ts", "msg", "service"], line)
            entries.append(entry)
        by_message = {e["msg"]: e for e in entries}
        statuses = {d["phone_number"]: status(d["phone_number"], "IDLE") for d in KNOWN}
        self.assertEqual(by_message["phone book"]["devices"], KNOWN)
        self.assertEqual(by_message["device statuses"]["statuses"],
                         dict(sorted(statuses.items())))
        self.assertEqual(entries[-1]["msg"], "shutdown completed")


if __name__ == "__main__":
    main(BINARIES, ["telquist", "pbxsim"])
