#!/usr/bin/python3
"""End to end: each device's availability, seen from outside. The service's binary with
asterisk.availability on (its default), the real broker that the test script starts, the PBX
simulator whose phones' contacts stop answering and answer again on its commands, and pika
recording what the service publishes.

    PYTHONPATH=tests /usr/bin/python3 tests/e2e/availability_test.py \
        --telquist build/release/telquist --pbxsim build/release/pbxsim
        (with TELQUIST_AMQP_URL set, as scripts/test does)
"""

import json
import os
import tempfile
import time
import unittest

from harness.bodies import call, compact, status
from harness.processes import Process
from harness.service_config import service_config
from harness.site import PREFIX, open_site
from harness.suite import main

BINARIES = {}
NUMBERS = ["101", "102", "103"]
DEVICES = [{"phone_number": n, "fullname": f"Phone {n}", "location_id": "1",
            "location_type": "BOOTH", "type": "SIP"} for n in NUMBERS]
FULLINFO = PREFIX + ".fullinfo"
OPCODE = "EV_PBX_DEVICE_AVAILABILITY"
REASONS = {"reachable", "unqualified", "unreachable", "unregistered", "unknown"}


def key(number):
    return f"{PREFIX}.d.{number}.device_availability"


class Availability(unittest.TestCase):
    def setUp(self):
        open_site(self, BINARIES["pbxsim"], ",".join(NUMBERS), "--ring-ms", "100",
                  "--talk-ms", "100", kind="availability")
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        with open(os.path.join(directory.name, "config.yml"), "w") as f:
            f.write(service_config(self.url, self.queue, self.pbx_port, self.secret, DEVICES,
                                   availability=True))
        self.service = Process("telquist", [BINARIES["telquist"], "--config-dir", directory.name])
        self.addCleanup(self.service.stop)
        self.service.wait_for(r"\tservice bootstrap completed\t")
        self.pbx.wait_for(r"^pbxsim: login accepted for telquist$")
        snapshot = self.recorder.wait_until(lambda m: m.routing_key == FULLINFO)
        self.login = self.recorder.messages.index(snapshot) + 1

    def availabilities(self, number, since, end=None):
        """The bodies of `number`'s availability messages recorded from `since` to `end`."""
        return [json.loads(m.body) for m in self.recorder.messages[since:end]
                if m.routing_key == key(number)]

    def fence(self):
        """Asks a snapshot and waits for it: every message published before it has arrived.
        Returns the number of messages recorded before it."""
        self.recorder.request(self.queue, "REQ_PBX_GET_FULLINFO")
        count = len(self.recorder.messages)
        answer = self.recorder.wait_until(lambda m: m.routing_key == FULLINFO, since=count)
        return self.recorder.messages.index(answer)

    def wait_availability(self, number, available, since):
        return self.recorder.wait_until(
            lambda m: m.routing_key == key(number) and json.loads(m.body)["available"] is available,
            since, timeout=15.0)

    def check_body(self, body, number, available, reason):
        self.assertEqual(list(body), ["phone_number", "available", "reason", "since"])
        self.assertEqual((body["phone_number"], body["available"], body["reason"]),
                         (number, available, reason))
        self.assertRegex(body["since"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    def test_login_gives_every_devices_availability_before_the_snapshot_which_is_unchanged(self):
        before = self.recorder.messages[:self.login]
        # The rebuild changes nothing on an idle PBX: the availabilities, then the snapshot.
        self.assertEqual([m.routing_key for m in before],
                         [key(n) for n in NUMBERS] + [FULLINFO])
        for number, message in zip(NUMBERS, before):
            self.assertEqual(dict(message.headers, timestamp=None),
                             {"opcode": OPCODE, "topic": key(number), "version": "v1.0",
                              "timestamp": None})
            self.check_body(json.loads(message.body), number, True, "reachable")
        statuses = {n: status(n, "IDLE") for n in NUMBERS}
        self.assertEqual(before[-1].body,
                         compact({"devices": DEVICES, "devices_status": statuses}))

    def test_contact_lost_and_regained_gives_one_message_each(self):
        self.pbx.send("unreachable 102")
        lost = self.wait_availability("102", False, self.login)
        self.pbx.send("reachable 102")
        self.wait_availability("102", True, self.recorder.messages.index(lost) + 1)
        end = self.fence()
        bodies = self.availabilities("102", self.login, end)
        self.assertEqual(len(bodies), 2, bodies)
        self.check_body(bodies[0], "102", False, "unreachable")
        self.check_body(bodies[1], "102", True, "reachable")
        self.assertLess(bodies[0]["since"], bodies[1]["since"])
        # The others were never concerned.
        self.assertEqual(self.availabilities("101", self.login), [])
        self.assertEqual(self.availabilities("103", self.login), [])

    def test_device_lost_mid_call_keeps_its_call(self):
        self.pbx.send("call 101 102 hold 30s")
        ids = self.pbx.wait_for(r"^pbxsim: call 1 101 -> 102 dialed: (\S+) (\S+)$")
        talking = status("102", "TALKING", [call(ids.group(2), "101", "102")])
        status_key = f"{PREFIX}.d.102.device_status"
        answered = self.recorder.wait_until(
            lambda m: m.routing_key == status_key and m.body == compact(talking), self.login)
        since = self.recorder.messages.index(answered) + 1
        self.pbx.send("unreachable 102")
        lost = self.wait_availability("102", False, since)
        self.check_body(json.loads(lost.body), "102", False, "unreachable")
        end = self.fence()
        # The PBX's DeviceStateChange UNAVAILABLE publishes the status as it was: still talking.
        after = [m.body for m in self.recorder.messages[since:end] if m.routing_key == status_key]
        self.assertTrue(after, self.recorder.messages)
        self.assertEqual(set(after), {compact(talking)})
        snapshot = json.loads(self.recorder.messages[end].body)
        self.assertEqual(snapshot["devices_status"]["102"], talking)

    def test_flapping_contact_stays_within_one_message_a_second_and_ends_in_its_last_state(self):
        self.pbx.send("unreachable 102")
        lost = self.wait_availability("102", False, self.login)
        since = self.recorder.messages.index(lost) + 1
        # Within the second after that message every change waits for the second's end, when
        # the state the changes left goes out once: available.
        flaps = ["reachable", "unreachable"] * 4 + ["reachable"]
        for verb in flaps:
            self.pbx.send(f"{verb} 102")
            self.pbx.wait_for(rf"^pbxsim: contact 102 {verb}$")
        if time.monotonic() - lost.received >= 0.9:
            self.skipTest("the flaps took most of a second: they may straddle its end")
        final = self.wait_availability("102", True, since)
        end = self.fence()
        bodies = self.availabilities("102", since, end)
        self.assertEqual(bodies, [json.loads(final.body)])
        self.check_body(bodies[0], "102", True, "reachable")


if __name__ == "__main__":
    main(BINARIES, ["telquist", "pbxsim"])
