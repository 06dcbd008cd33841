#!/usr/bin/python3
"""End to end: the periodic self-check against the PBX's live channels (asterisk.resync-interval),
seen from outside. The service's binary and the real broker that the test script starts; as the
PBX, a scripted AMI server sending the bytes of a recorded call (for an event the PBX loses) and
the PBX simulator's random mix of every feature (for traffic where nothing drifts, then an event
it loses); pika records what is published.

    PYTHONPATH=tests /usr/bin/python3 tests/e2e/self_check_test.py \
        --telquist build/release/telquist --pbxsim build/release/pbxsim
        (with TELQUIST_AMQP_URL set, as scripts/test does)
"""

import json
import os
import secrets
import socket
import threading
import time
import unittest

from harness.bodies import call, compact, status
from harness.phone_book import booths
from harness.service_config import service_config
from harness.site import PREFIX, broker_url, start_recorder, start_service, start_simulator
from harness.suite import main

BINARIES = {}
NUMBERS = ["101", "102", "103", "104"]
DEVICES = booths(NUMBERS)
# The simulator's phones for its mix of features: some without a caller id of their own.
MIXED_NUMBERS = ["101", "102", "103", "104", "105", "106"]
MIXED_ENDPOINTS = "101=Alice,102=Bob,103,104=Dan,105,106=Fay"
MIXED_DEVICES = [{"phone_number": n, "fullname": f"Phone {n}", "location_id": "1",
                  "location_type": "BOOTH", "type": "SIP"} for n in MIXED_NUMBERS]
CAPTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures",
                        "ami-captures")
CORRECTED = "\tdevice status corrected\t"


def answered_call():
    """The recorded call from its first event up to its hang-up, which is never sent: 101 calls
    102, 102 answers, both in one bridge."""
    with open(os.path.join(CAPTURES, "call-answered.txt"), newline="") as f:
        text = f.read()
    return text[text.index("Event: Newchannel"):text.index("Event: HangupRequest")]


# The two channels of that call once both are in the bridge, as CoreShowChannel lists them.
CALL_CHANNELS = [
    {"Channel": "PJSIP/101-00000002", "ChannelState": "6", "ChannelStateDesc": "Up",
     "CallerIDNum": "101", "CallerIDName": "Alice", "ConnectedLineNum": "102",
     "ConnectedLineName": "Bob", "Context": "internal", "Exten": "102", "Priority": "1",
     "Uniqueid": "1797302741.2", "Linkedid": "1797302741.2", "Application": "Dial",
     "ApplicationData": "PJSIP/102,15", "Duration": "00:00:03",
     "BridgeId": "cdaff10d-f0eb-4835-90f8-f8905ca30ccb"},
    {"Channel": "PJSIP/102-00000003", "ChannelState": "6", "ChannelStateDesc": "Up",
     "CallerIDNum": "102", "CallerIDName": "Bob", "ConnectedLineNum": "101",
     "ConnectedLineName": "Alice", "Context": "internal", "Exten": "", "Priority": "1",
     "Uniqueid": "1797302741.3", "Linkedid": "1797302741.2", "Application": "AppDial",
     "ApplicationData": "(Outgoing Line)", "Duration": "00:00:03",
     "BridgeId": "cdaff10d-f0eb-4835-90f8-f8905ca30ccb"},
]


def block(fields):
    return "".join(f"{key}: {value}\r\n" for key, value in fields) + "\r\n"


class ScriptedPbx:
    """A PBX on 127.0.0.1 that speaks AMI: the greeting, any login accepted, endpoints known,
    CoreShowChannels answered from `channels`, and events when the test sends them. Changing
    the channels and sending events happen under one lock with the answers, so an answer never
    falls between a change and its events, as on a PBX that sends every event of a change."""

    def __init__(self):
        self._server = socket.create_server(("127.0.0.1", 0))
        self.port = self._server.getsockname()[1]
        self._lock = threading.Lock()
        self._conn = None
        self.channels = []
        self.lists = 0  # CoreShowChannels answered
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self._server.accept()
            except OSError:
                return
            with self._lock:
                self._conn = conn
            threading.Thread(target=self._talk, args=(conn,), daemon=True).start()

    def _talk(self, conn):
        try:
            conn.sendall(b"Asterisk Call Manager/11.0.0\r\n")
            data = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
                while b"\r\n\r\n" in data:
                    raw, data = data.split(b"\r\n\r\n", 1)
                    fields = dict(line.split(": ", 1) for line in raw.decode().split("\r\n")
                                  if ": " in line)
                    with self._lock:
                        conn.sendall(self._answer(fields).encode())
        except OSError:
            pass

    def _answer(self, action):
        verb = action.get("Action", "").lower()
        ident = ("ActionID", action.get("ActionID", ""))
        if verb == "login":
            return block([("Response", "Success"), ("Message", "Authentication accepted")])
        if verb == "pjsipshowendpoint":
            return block([("Response", "Success"), ident, ("EventList", "start")]) + block(
                [("Event", "EndpointDetailComplete"), ident, ("EventList", "Complete")])
        if verb == "pjsipshowendpoints":
            return block([("Response", "Success"), ident, ("EventList", "start")]) + block(
                [("Event", "EndpointListComplete"), ident, ("EventList", "Complete"),
                 ("ListItems", "0")])
        if verb == "coreshowchannels":
            self.lists += 1
            out = block([("Response", "Success"), ident, ("EventList", "start"),
                         ("Message", "Channels will follow")])
            for channel in self.channels:
                out += block([("Event", "CoreShowChannel"), ident] + list(channel.items()))
            return out + block([("Event", "CoreShowChannelsComplete"), ident,
                                ("EventList", "Complete"),
                                ("ListItems", str(len(self.channels)))])
        return block([("Response", "Error"), ident, ("Message", "Invalid/unknown command")])

    def change(self, channels, events=""):
        """The PBX's channels are now `channels`; `events` are the events it sends for that."""
        with self._lock:
            self.channels = channels
            if events:
                self._conn.sendall(events.encode())

    def answered(self):
        with self._lock:
            return self.lists

    def close(self):
        self._server.close()
        with self._lock:
            if self._conn:
                self._conn.close()


class SelfCheck(unittest.TestCase):
    def setUp(self):
        self.url = broker_url(self)
        self.queue = "telquist.e2e." + secrets.token_hex(4)
        self.recorder = start_recorder(self, self.url, self.queue)

    def start_service(self, pbx_port, secret, interval, devices=DEVICES):
        config = service_config(self.url, self.queue, pbx_port, secret, devices,
                                resync_interval=interval)
        self.service = start_service(self, BINARIES["telquist"], config, "--debug")
        self.service.wait_for(r"\tservice bootstrap completed\t")

    def statuses_since(self, since):
        return [(m.routing_key, m.body) for m in self.recorder.messages[since:]
                if m.routing_key.endswith(".device_status")]

    def test_a_lost_hangup_is_corrected_by_the_next_check(self):
        pbx = ScriptedPbx()
        self.addCleanup(pbx.close)
        self.start_service(pbx.port, "any", 1)
        self.recorder.wait_until(lambda m: m.routing_key == PREFIX + ".fullinfo")

        since = len(self.recorder.messages)
        pbx.change(CALL_CHANNELS, answered_call())
        talking = {
            "101": status("101", "TALKING", [call("1797302741.2", "101", "102")]),
            "102": status("102", "TALKING", [call("1797302741.3", "101", "102")]),
        }
        for number, body in talking.items():
            self.recorder.wait_until(
                lambda m, n=number, b=body: m.routing_key == f"{PREFIX}.d.{n}.device_status"
                and m.body == compact(b), since=since)
        # Checks that find the call as it is correct nothing.
        asked = pbx.answered()
        while pbx.answered() < asked + 3:
            self.recorder.pump(0.2)
        self.service.wait_for(r"\tself-check answered\t")
        settled = len(self.recorder.messages)

        # The call ends at the PBX, and its hang-up never reaches the service.
        lost_at = time.monotonic()
        pbx.change([])
        answered_at_loss = pbx.answered()
        for number in ("101", "102"):
            self.recorder.wait_until(
                lambda m, n=number: m.routing_key == f"{PREFIX}.d.{n}.device_status"
                and m.body == compact(status(n, "IDLE")), since=settled, timeout=5)
        corrected_in = time.monotonic() - lost_at
        # Corrected by the first check after the loss (its settle time ends before the next one
        # is asked): within one interval of the loss, and half a second.
        self.assertLessEqual(pbx.answered() - answered_at_loss, 2)
        for number in ("101", "102"):
            line = self.service.wait_for(r"\twarn" + CORRECTED + r"(.*)$")
            fields = json.loads(line.group(1))
            keys = ("device", "old", "old_calls", "new", "new_calls")
            self.assertEqual({k: fields.get(k) for k in keys},
                             {"device": number, "old": "TALKING", "old_calls": 1, "new": "IDLE",
                              "new_calls": 0})
        print(f"lost hang-up corrected {corrected_in:.2f} s after the loss", flush=True)

        # Corrected once: the checks after it agree.
        asked = pbx.answered()
        while pbx.answered() < asked + 2:
            self.recorder.pump(0.2)
        self.recorder.pump(0.6)
        self.assertEqual(self.statuses_since(settled), [
            (f"{PREFIX}.d.101.device_status", compact(status("101", "IDLE"))),
            (f"{PREFIX}.d.102.device_status", compact(status("102", "IDLE")))])
        self.service.drain()
        self.assertEqual(sum(CORRECTED in line for line in self.service.lines), 2)

    def test_the_simulators_features_need_no_correction_but_a_lost_hangup_does(self):
        """The simulator's random mix of plain calls and every feature among six phones,
        overlapping, with a check every second, for 45 s (TELQUIST_SELF_CHECK_SECONDS: 600 is the
        long run by hand): every disagreement an answer shows is one that events explain, so
        nothing is corrected. Then, the traffic over, the PBX loses one hang-up of a call: the
        first check after it corrects that phone, and only it."""
        seconds = float(os.environ.get("TELQUIST_SELF_CHECK_SECONDS", "45"))
        rate = 1.5
        secret = secrets.token_hex(12)
        pbx, port = start_simulator(
            self, BINARIES["pbxsim"], secret, MIXED_ENDPOINTS, "--features", "--calls",
            str(int(rate * seconds)), "--rate", str(rate), "--poisson", "--ring-ms", "700",
            "--talk-ms", "2000")
        self.start_service(port, secret, 1, MIXED_DEVICES)
        pbx.wait_for(r"^pbxsim: login accepted for telquist$")
        pbx.send("start")
        started = time.monotonic()
        deadline = started + seconds * 2 + 60
        while not any(line.startswith("pbxsim: calls done: ") for line in pbx.drain()):
            self.assertLess(time.monotonic(), deadline, "the simulator's calls did not end")
            self.recorder.pump(0.5)
        ran = time.monotonic() - started
        self.service.drain()
        answers = [json.loads(line.split("\t")[3]) for line in self.service.lines
                   if "\tself-check answered\t" in line]
        disagreed = sum(1 for a in answers if a.get("drift"))
        features = sum(1 for line in pbx.lines if " feature " in line)
        messages = len(self.statuses_since(0))
        print(f"\n{ran:.0f} s of traffic: {len(answers)} checks answered, {features} feature "
              f"phases, {messages} status messages; {disagreed} checks found a disagreement "
              "that an event then explained", flush=True)
        self.assertGreaterEqual(len(answers), 0.75 * ran, "the checks did not run every second")
        self.assertGreater(features, 20, "the simulator placed too few features")
        self.assertEqual([line for line in self.service.lines if CORRECTED in line], [])

        # One leg's hang-up lost on its way: that phone keeps its call until a check sees it.
        pbx.send("lose Hangup")
        pbx.send("call 101 102 hold 1s")
        lost = pbx.wait_for(r"^pbxsim: lost Hangup of PJSIP/(\d+)-", timeout=15).group(1)
        lost_at = pbx.matched_at
        line = self.service.wait_for(r"\twarn" + CORRECTED + r"(.*)$", timeout=5)
        fields = json.loads(line.group(1))
        corrected_in = self.service.matched_at - lost_at
        self.assertEqual((fields["device"], fields["new"], fields["new_calls"]),
                         (lost, "IDLE", 0))
        print(f"lost hang-up of {lost} corrected {corrected_in:.2f} s after the loss",
              flush=True)
        # Within the interval, the settle time and what it takes to ask and read.
        self.assertLess(corrected_in, 1 + 0.5 + 0.5)
        self.recorder.wait_until(
            lambda m: m.routing_key == f"{PREFIX}.d.{lost}.device_status"
            and m.body == compact(status(lost, "IDLE")), timeout=5)
        deadline = time.monotonic() + 2.5
        while time.monotonic() < deadline:
            self.recorder.pump(0.2)
        self.service.drain()
        self.assertEqual(sum(CORRECTED in line for line in self.service.lines), 1)


if __name__ == "__main__":
    main(BINARIES, ["telquist", "pbxsim"])
