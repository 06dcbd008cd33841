#!/usr/bin/python3
"""End to end: the statuses rebuilt from the PBX's live channels after every login, seen from
outside. The service's binary, the real broker that the test script starts, the PBX simulator
driven by its commands, and pika recording what the service publishes.

    PYTHONPATH=tests /usr/bin/python3 tests/e2e/resync_test.py --telquist build/release/telquist \
        --pbxsim build/release/pbxsim        (with TELQUIST_AMQP_URL set, as scripts/test does)
"""

import json
import unittest

from harness.bodies import call, compact, status
from harness.phone_book import booths
from harness.service_config import service_config
from harness.site import PREFIX, open_site, start_service
from harness.suite import main

BINARIES = {}
NUMBERS = ["101", "102", "103", "104"]
DEVICES = booths(NUMBERS)
FULLINFO = PREFIX + ".fullinfo"


def snapshot(statuses):
    """The full-information body with these statuses; IDLE for every other device."""
    table = {n: status(n, "IDLE") for n in NUMBERS}
    table.update({s["phone_number"]: s for s in statuses})
    return compact({"devices": DEVICES, "devices_status": dict(sorted(table.items()))})


def log_message(line):
    parts = line.split("\t")
    return parts[2] if len(parts) >= 3 else None


class Resync(unittest.TestCase):
    def setUp(self):
        open_site(self, BINARIES["pbxsim"], ",".join(NUMBERS), "--ring-ms", "100", "--talk-ms",
                  "100")
        self.logins = 0

    def start_service(self, resync=None):
        config = service_config(self.url, self.queue, self.pbx_port, self.secret, DEVICES, resync)
        self.service = start_service(self, BINARIES["telquist"], config)
        self.service.wait_for(r"\tservice bootstrap completed\t")

    def logged_in(self):
        """Waits for the next login at the simulator."""
        self.pbx.wait_for(r"^pbxsim: login accepted for telquist$")

    def place_call(self, caller, callee, hold):
        """A call now, answered after 100 ms and held `hold`; the two calls as the service
        records them (the caller's, the callee's)."""
        self.pbx.send(f"call {caller} {callee} hold {hold}")
        ids = self.pbx.wait_for(rf"^pbxsim: call \d+ {caller} -> {callee} dialed: (\S+) (\S+)$")
        return call(ids.group(1), caller, callee), call(ids.group(2), caller, callee)

    def next_messages(self, since, count, timeout=15.0):
        """(routing key, body) of the `count` messages published after the first `since`."""
        got = self.recorder.wait_for(since + count, timeout)[since:]
        return [(m.routing_key, m.body) for m in got]

    def wait_status(self, number, body, since=0, timeout=15.0):
        """The index of the first device-status message of `number` with `body` after `since`."""
        key = f"{PREFIX}.d.{number}.device_status"
        message = self.recorder.wait_until(
            lambda m: m.routing_key == key and m.body == compact(body), since, timeout)
        return self.recorder.messages.index(message)

    @staticmethod
    def device_status(number, body):
        return (f"{PREFIX}.d.{number}.device_status", compact(body))

    def test_started_during_a_call_publishes_it_and_then_its_end(self):
        c1, c2 = self.place_call("101", "102", "8s")
        self.pbx.wait_for(r"^pbxsim: call 1 101 -> 102 answered$")
        self.start_service()
        self.logged_in()
        talking = [status("101", "TALKING", [c1]), status("102", "TALKING", [c2])]
        self.assertEqual(self.next_messages(0, 3), [
            self.device_status("101", talking[0]),
            self.device_status("102", talking[1]),
            (FULLINFO, snapshot(talking)),
        ])
        # The call's own events end it.
        self.wait_status("101", status("101", "IDLE"), since=3)
        self.wait_status("102", status("102", "IDLE"), since=3)

    def test_call_ending_while_the_session_is_down_is_corrected_after_the_login(self):
        self.start_service()
        self.logged_in()
        self.recorder.wait_until(lambda m: m.routing_key == FULLINFO)
        c1, c2 = self.place_call("101", "102", "2s")
        self.wait_status("102", status("102", "TALKING", [c2]))
        since = self.wait_status("101", status("101", "TALKING", [c1])) + 1
        self.pbx.send("drop 4s")
        self.pbx.wait_for(r"^pbxsim: call 1 101 -> 102 ended$")  # nobody hears it
        self.logged_in()
        self.assertEqual(self.next_messages(since, 3), [
            self.device_status("101", status("101", "IDLE")),
            self.device_status("102", status("102", "IDLE")),
            (FULLINFO, snapshot([])),
        ])

    def test_pbx_restart_during_two_calls_leaves_every_device_idle(self):
        self.start_service()
        self.logged_in()
        self.recorder.wait_until(lambda m: m.routing_key == FULLINFO)
        c1, c2 = self.place_call("101", "102", "60s")
        c3, c4 = self.place_call("103", "104", "60s")
        since = 1 + max(self.wait_status(n, status(n, "TALKING", [c]))
                        for n, c in zip(NUMBERS, [c1, c2, c3, c4]))
        self.pbx.send("restart 1s")
        self.pbx.wait_for(r"^pbxsim: restarting$")
        self.logged_in()
        self.assertEqual(self.next_messages(since, 5), [
            self.device_status(n, status(n, "IDLE")) for n in NUMBERS] + [
            (FULLINFO, snapshot([]))])

    # The call's first events are sent before the PBX answers the channel query, and the answer
    # lists the call: they must count once. Its later events apply on top.
    def test_call_starting_during_the_query_counts_once(self):
        self.pbx.send("delay CoreShowChannels 1500ms")
        self.start_service()
        self.pbx.wait_for(r"^pbxsim: answering CoreShowChannels in 1500 ms$")
        c1, c2 = self.place_call("101", "102", "3s")
        talking = [status("101", "TALKING", [c1]), status("102", "TALKING", [c2])]
        idle = [status("101", "IDLE"), status("102", "IDLE")]
        self.assertEqual(self.next_messages(0, 7), [
            self.device_status("101", talking[0]),
            self.device_status("102", talking[1]),
            (FULLINFO, snapshot(talking)),
            # The caller's hang-up, NOT_INUSE, then the callee's.
            self.device_status("101", idle[0]),
            self.device_status("101", idle[0]),
            self.device_status("102", idle[1]),
            self.device_status("102", idle[1]),
        ])

    # Without the rebuild the service publishes what it always did: a snapshot that knows
    # nothing of the call, then what the call's end events give.
    def test_resync_off_gives_the_messages_of_old(self):
        self.place_call("101", "102", "5s")
        self.pbx.wait_for(r"^pbxsim: call 1 101 -> 102 answered$")
        self.start_service(resync=False)
        self.logged_in()
        self.pbx.wait_for(r"^pbxsim: call 1 101 -> 102 ended$")
        idle = [status("101", "IDLE"), status("102", "IDLE")]
        self.assertEqual(self.next_messages(0, 5), [
            (FULLINFO, snapshot([])),
            self.device_status("101", idle[0]),
            self.device_status("101", idle[0]),
            self.device_status("102", idle[1]),
            self.device_status("102", idle[1]),
        ])
        self.assertFalse([line for line in self.service.lines if "CoreShowChannels" in line
                          or log_message(line) == "rebuilding device statuses from pbx channels"])

    def test_pbx_that_never_answers_the_query_still_gets_its_snapshot(self):
        self.pbx.send("delay CoreShowChannels 60s")
        self.start_service()
        self.pbx.wait_for(r"^pbxsim: answering CoreShowChannels in 60000 ms$")
        self.assertEqual(self.next_messages(0, 1), [(FULLINFO, snapshot([]))])
        warning = self.service.wait_for(r"\tcannot rebuild device statuses\t(.*)$")
        self.assertEqual(json.loads(warning.group(1)).get("error"),
                         "CoreShowChannels failed: Timeout")
        self.assertTrue(self.service.running())


if __name__ == "__main__":
    main(BINARIES, ["telquist", "pbxsim"])
