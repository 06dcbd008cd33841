#!/usr/bin/python3
"""End to end, randomized: the PBX simulator's traffic mixing plain calls with every feature
(ring groups, queues, click-to-call, transfers, pickups, conferences, hold) among six phones for a
few minutes, overlapping. At random moments the traffic is paused where it is; once the service
has read what was sent, every device's last published status must equal the status rule applied
to the simulator's channel list at that moment. Zero disagreements.

    PYTHONPATH=tests /usr/bin/python3 tests/e2e/mixed_test.py --telquist build/release/telquist \
        --pbxsim build/release/pbxsim        (with TELQUIST_AMQP_URL set, as scripts/test does)

TELQUIST_MIXED_SECONDS sets how long the traffic runs (150 s).
"""

import json
import os
import random
import tempfile
import time
import unittest

from harness.ami import Ami
from harness.phone_book import booths
from harness.processes import Process
from harness.published import differences, latest, wait_agreement
from harness.service_config import service_config
from harness.site import PREFIX, open_site
from harness.suite import main
from harness.truth import either, statuses

BINARIES = {}
FULLINFO = PREFIX + ".fullinfo"
NUMBERS = ["101", "102", "103", "104", "105", "106"]
ENDPOINTS = "101=Alice,102=Bob,103,104=Dan,105,106=Fay"
DEVICES = booths(NUMBERS)
SECONDS = float(os.environ.get("TELQUIST_MIXED_SECONDS", "150"))
# The service has this long after a pause to have published what the events sent before it gave.
SETTLE_S = 10.0


class Mixed(unittest.TestCase):
    def setUp(self):
        # More calls than the run can place: it ends by time. Phases last 0.3 to 2 s, so that
        # features overlap on the same phones.
        open_site(self, BINARIES["pbxsim"], ENDPOINTS, "--features", "--calls", "100000",
                  "--rate", "1.5", "--poisson", "--ring-ms", "700", "--talk-ms", "2000")
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        with open(os.path.join(directory.name, "config.yml"), "w") as f:
            f.write(service_config(self.url, self.queue, self.pbx_port, self.secret, DEVICES))
        self.service = Process("telquist", [BINARIES["telquist"], "--config-dir", directory.name])
        self.addCleanup(self.service.stop)
        self.service.wait_for(r"\tservice bootstrap completed\t")
        self.recorder.wait_until(lambda m: m.routing_key == FULLINFO, timeout=15)
        self.ami = Ami(self.pbx_port, self.secret)
        self.addCleanup(self.ami.close)

    def test_every_quiet_moment_agrees_with_the_pbx(self):
        draw = random.Random(int(os.environ.get("TELQUIST_MIXED_SEED", "20261216")))
        self.pbx.send("start")
        end = time.monotonic() + SECONDS
        checks = []
        disagreements = []
        while time.monotonic() < end:
            # Let the traffic run a random while (taking what is published meanwhile).
            run_until = time.monotonic() + draw.uniform(1.0, 4.0)
            while (left := run_until - time.monotonic()) > 0:
                self.recorder.pump(left)
            self.pbx.send("pause")
            self.pbx.wait_for(r"^pbxsim: paused$")
            listing = self.ami.channels()
            truth = statuses(listing, NUMBERS)
            # A phone dialling on one line and talking on another shows what changed last; the
            # listing cannot tell which, so either passes, its calls still exact.
            open_to = either(listing, NUMBERS)
            try:
                wait_agreement(self.recorder, PREFIX, truth, timeout=SETTLE_S, either=open_to)
            except AssertionError:
                table = latest(self.recorder.messages, PREFIX, NUMBERS)
                disagreements.append({"channels": len(listing),
                                      "devices": differences(table, truth, open_to)})
            checks.append(sum(1 for body in truth.values() if body["status"] != "IDLE"))
            self.pbx.send("resume")
        features = [line for line in self.pbx.lines if " feature " in line]
        print(f"\n{len(checks)} quiet moments, {sum(checks)} busy devices checked, "
              f"{len(features)} feature phases, {len(self.recorder.messages)} messages",
              flush=True)
        self.assertTrue(self.service.running())
        self.assertGreater(sum(checks), 0, "no quiet moment caught a call under way")
        self.assertEqual(disagreements, [], json.dumps(disagreements, indent=1))


if __name__ == "__main__":
    main(BINARIES, ["telquist", "pbxsim"])
