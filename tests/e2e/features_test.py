#!/usr/bin/python3
"""End to end: the statuses the service publishes through each PBX feature a site uses (ring
group, queue, click-to-call, blind and attended transfer, pickup, conference, hold), phase by phase.
The service's binary, the real broker that the test script starts, the PBX simulator stepping
through each feature on command, and pika recording what the service publishes. At every phase
the published statuses must equal the status rule applied to the simulator's own channel list, and
that list must show what a control room expects of the feature; a service restarted in the middle
of a feature publishes exactly what was live, and an AMI session that drops and logs in again
publishes nothing but its snapshot.

    PYTHONPATH=tests /usr/bin/python3 tests/e2e/features_test.py --telquist build/release/telquist \
        --pbxsim build/release/pbxsim        (with TELQUIST_AMQP_URL set, as scripts/test does)
"""

import json
import re
import unittest

from harness.ami import Ami
from harness.bodies import status
from harness.phone_book import booths
from harness.published import latest, wait_agreement
from harness.service_config import service_config
from harness.site import PREFIX, open_site, start_service
from harness.suite import main
from harness.truth import peer, statuses

BINARIES = {}
FULLINFO = PREFIX + ".fullinfo"
NUMBERS = ["101", "102", "103", "104"]
# As on the recorded PBX, 103 has no caller id of its own; 104 takes part in nothing.
ENDPOINTS = "101=Alice,102=Bob,103,104=Dan"
DEVICES = booths(NUMBERS)

IDLE = ("IDLE", [])


def talking(other):
    return ("TALKING", [other])


# Per feature: its command, and per phase what a control room must see: per device its status
# and the other party of each of its calls (None: one call whose other party the PBX does not
# name). Devices not named are IDLE. Then the phase where the service is restarted, and the one
# where its AMI session drops and logs in again.
FEATURES = {
    "ringgroup": ("ringgroup 101 102 103", [
        ("ringing", {"101": ("DIALING", [None]), "102": ("RINGING", ["101"]),
                     "103": ("RINGING", ["101"])}),
        ("answered", {"101": talking("102"), "102": talking("101")}),
        ("ended", {}),
    ], "ringing", "answered"),
    "queue": ("queue 101 102 103", [
        ("ringing", {"101": ("DIALING", [None]), "102": ("RINGING", ["101"]),
                     "103": ("RINGING", ["101"])}),
        ("answered", {"101": talking("102"), "102": talking("101")}),
        ("ended", {}),
    ], "answered", "ringing"),
    "originate": ("originate 101 102", [
        ("ringing", {"101": ("RINGING", [None])}),
        ("dialling", {"101": ("DIALING", ["102"]), "102": ("RINGING", ["101"])}),
        ("answered", {"101": talking("102"), "102": talking("101")}),
        ("ended", {}),
    ], "ringing", "dialling"),
    "blindxfer": ("blindxfer 101 102 103", [
        ("ringing", {"101": ("DIALING", ["102"]), "102": ("RINGING", ["101"])}),
        ("answered", {"101": talking("102"), "102": talking("101")}),
        ("transferred", {"101": ("DIALING", ["103"]), "103": ("RINGING", ["101"])}),
        ("transfer answered", {"101": talking("103"), "103": talking("101")}),
        ("ended", {}),
    ], "transferred", "transfer answered"),
    "atxfer": ("atxfer 101 102 103", [
        ("ringing", {"101": ("DIALING", ["102"]), "102": ("RINGING", ["101"])}),
        ("answered", {"101": talking("102"), "102": talking("101")}),
        # 101 waits on hold, still in its call; 102's one channel now talks to the Local channel
        # that rings 103.
        ("consulting", {"101": talking("102"), "102": talking("103"),
                        "103": ("RINGING", ["102"])}),
        ("consulted", {"101": talking("102"), "102": talking("103"), "103": talking("102")}),
        ("transferred", {"101": talking("103"), "103": talking("101")}),
        ("ended", {}),
    ], "consulted", "consulting"),
    "pickup": ("pickup 101 102 103", [
        ("ringing", {"101": ("DIALING", ["102"]), "102": ("RINGING", ["101"])}),
        ("picked up", {"101": talking("103"), "103": talking("101")}),
        ("ended", {}),
    ], "picked up", "ringing"),
    "conference": ("conference 101 102 103", [
        ("joined 101", {"101": ("TALKING", [None])}),
        ("joined 102", {"101": ("TALKING", [None]), "102": ("TALKING", [None])}),
        ("joined 103", {n: ("TALKING", [None]) for n in ("101", "102", "103")}),
        ("ended", {}),
    ], "joined 103", "joined 102"),
    "hold": ("hold 101 102", [
        ("ringing", {"101": ("DIALING", ["102"]), "102": ("RINGING", ["101"])}),
        ("answered", {"101": talking("102"), "102": talking("101")}),
        ("held", {"101": talking("102"), "102": talking("101")}),
        ("resumed", {"101": talking("102"), "102": talking("101")}),
        ("ended", {}),
    ], "held", "resumed"),
}


class Features(unittest.TestCase):
    def setUp(self):
        open_site(self, BINARIES["pbxsim"], ENDPOINTS)
        self.config = service_config(self.url, self.queue, self.pbx_port, self.secret, DEVICES)
        self.start_service()
        # The test's own look at the PBX: its channel list at each phase.
        self.ami = Ami(self.pbx_port, self.secret)
        self.addCleanup(lambda: self.ami.close())

    def start_service(self):
        """Starts the service; returns once it has published the snapshot of its PBX login."""
        since = len(self.recorder.messages)
        self.service = start_service(self, BINARIES["telquist"], self.config)
        self.service.wait_for(r"\tservice bootstrap completed\t")
        snapshot = self.recorder.wait_until(lambda m: m.routing_key == FULLINFO, since,
                                            timeout=15)
        return since, self.recorder.messages.index(snapshot)

    def truth(self):
        return statuses(self.ami.channels(), NUMBERS)

    def caught_up(self):
        """Returns once the service has published what every event sent so far gave: the PBX
        tells the state of 104, idle throughout, and the service publishes 104 after all that
        came before."""
        since = len(self.recorder.messages)
        self.pbx.send("devstate 104 NOT_INUSE")
        self.recorder.wait_until(
            lambda m: m.routing_key == f"{PREFIX}.d.104.device_status", since, timeout=10)

    def check_expected(self, phase, truth, expected):
        """The PBX's channels show the phase as a control room must see it."""
        for number in NUMBERS:
            want_status, want_peers = expected.get(number, IDLE)
            body = truth[number]
            with self.subTest(phase=phase, device=number):
                self.assertEqual(body["status"], want_status, body)
                self.assertEqual(len(body["calls"]), len(want_peers), body)
                for call, want in zip(body["calls"], want_peers):
                    if want is not None:
                        self.assertEqual(peer(call, number), want, body)

    def restart_service(self, phase):
        """Stops the service in the middle of a feature and starts it again: what its rebuild
        publishes, device statuses then the snapshot, is exactly what was live."""
        live = latest(self.recorder.messages, PREFIX, NUMBERS)
        self.service.signal()
        self.assertEqual(self.service.wait_exit(timeout=15), 0)
        since, snapshot = self.start_service()
        rebuilt = {}
        for message in self.recorder.messages[since:snapshot]:
            if message.routing_key.endswith(".device_status"):
                body = json.loads(message.body)
                rebuilt[body["phone_number"]] = body
        with self.subTest(phase=phase, restart=True):
            self.assertEqual(rebuilt, {n: body for n, body in live.items()
                                       if body != status(n, "IDLE")})
            table = json.loads(self.recorder.messages[snapshot].body)["devices_status"]
            self.assertEqual(table, live)

    def drop_session(self, phase, live):
        """Drops the AMI sessions in the middle of a feature: once the service has logged in
        again, its rebuild agrees with what the events gave, so nothing but the snapshot is
        published."""
        since = len(self.recorder.messages)
        self.pbx.send("drop")
        snapshot = self.recorder.wait_until(lambda m: m.routing_key == FULLINFO, since,
                                            timeout=20)
        after = self.recorder.messages[since:self.recorder.messages.index(snapshot)]
        with self.subTest(phase=phase, drop=True):
            self.assertEqual([m for m in after if m.routing_key.endswith(".device_status")], [])
            self.assertEqual(json.loads(snapshot.body)["devices_status"], live)
        # The test's own session went with the others.
        self.ami.close()
        self.ami = Ami(self.pbx_port, self.secret)

    def run_feature(self, kind):
        command, phases, restart_at, drop_at = FEATURES[kind]
        self.pbx.send(f"{command} step")
        title = re.escape(command)
        for phase, expected in phases:
            self.pbx.wait_for(rf"^pbxsim: feature \d+ {title} {re.escape(phase)}$")
            truth = self.truth()
            self.check_expected(phase, truth, expected)
            self.caught_up()
            with self.subTest(phase=phase, published=True):
                wait_agreement(self.recorder, PREFIX, truth)
            if phase == restart_at:
                self.restart_service(phase)
            if phase == drop_at:
                self.drop_session(phase, latest(self.recorder.messages, PREFIX, NUMBERS))
            self.pbx.send("next")
        self.assertEqual(self.ami.channels(), [])

    def test_ring_group(self):
        self.run_feature("ringgroup")

    def test_queue_ringing_all_members(self):
        self.run_feature("queue")

    def test_click_to_call(self):
        self.run_feature("originate")

    def test_blind_transfer(self):
        self.run_feature("blindxfer")

    def test_attended_transfer(self):
        self.run_feature("atxfer")

    def test_pickup(self):
        self.run_feature("pickup")

    def test_conference(self):
        self.run_feature("conference")

    def test_hold(self):
        self.run_feature("hold")


if __name__ == "__main__":
    main(BINARIES, ["telquist", "pbxsim"])
