"""The message contract's check (harness.contract) catches what it must: the document's own
examples and the recorded output of the service keep it, each kind of planted fault breaks it, and a
recorder on a real broker fails on a wrong body that is published to it."""

import copy
import datetime
import glob
import gzip
import json
import os
import secrets
import unittest

import pika
import yaml

from harness import contract
from harness.recorder import Recorder
from harness.site import broker_url

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "published")
OPCODES = {"device_status": "EV_PBX_DEVICE_STATUS", "device_availability":
           "EV_PBX_DEVICE_AVAILABILITY", "topology": "EV_PBX_DEV_TOPOLOGY",
           "fullinfo": "EV_PBX_FULLINFO"}
NOW = datetime.datetime(2026, 12, 18, 11, 43, 0)


def headers(key, **changes):
    """The four headers the service sends with a message on `key`, as pika reads them."""
    values = {"opcode": OPCODES[key.rsplit(".", 1)[1]], "timestamp": NOW, "topic": key,
              "version": "v1.0"}
    values.update(changes)
    return {name: value for name, value in values.items() if value is not None}


def recorded():
    """(routing key, body) of every message in the recorded outputs of tests/fixtures/published."""
    for path in sorted(glob.glob(os.path.join(FIXTURES, "*.txt*"))):
        opener = gzip.open if path.endswith(".gz") else open
        with opener(path, "rt", encoding="utf-8") as file:
            for line in file:
                key, _, body = line.rstrip("\n").partition(" ")
                if key:
                    yield key, body


STATUS_KEY = "c.1.n.2.p.3.pbx.4.d.101.device_status"
STATUS = {"phone_number": "101", "status": "DIALING",
          "calls": [{"id": "U1", "initiator": "101", "participants": ["102", "101"]}]}
AVAILABILITY_KEY = "c.1.n.2.p.3.pbx.4.d.102.device_availability"
AVAILABILITY = {"phone_number": "102", "available": False, "reason": "unregistered",
                "since": "2026-12-18T11:43:00Z"}
FULLINFO_KEY = "c.1.n.2.p.3.pbx.4.fullinfo"
DEVICE = {"phone_number": "101", "fullname": "Alice", "location_id": "1",
          "location_type": "BOOTH", "type": "SIP"}
FULLINFO = {"devices": [DEVICE], "devices_status": {"101": STATUS}}


def changed(body, path, value):
    """A deep copy of `body` with the member at `path` set to `value` (deleted when it is ...)."""
    body = copy.deepcopy(body)
    target = body
    for step in path[:-1]:
        target = target[step]
    if value is ...:
        del target[path[-1]]
    else:
        target[path[-1]] = value
    return body


# (what is planted, routing key, headers, body, a piece of the violation's text)
PLANTED = [
    ("unknown status", STATUS_KEY, headers(STATUS_KEY), changed(STATUS, ["status"], "BUSY"),
     "status: 'BUSY' is not one of"),
    ("calls missing", STATUS_KEY, headers(STATUS_KEY), changed(STATUS, ["calls"], ...),
     "'calls' is a required property"),
    ("calls null", STATUS_KEY, headers(STATUS_KEY), changed(STATUS, ["calls"], None),
     "calls: None is not of type 'array'"),
    ("extra member", STATUS_KEY, headers(STATUS_KEY), changed(STATUS, ["name"], "Alice"),
     "Additional properties are not allowed ('name' was unexpected)"),
    ("three participants", STATUS_KEY, headers(STATUS_KEY),
     changed(STATUS, ["calls", 0, "participants"], ["102", "101", "103"]), "is too long"),
    ("number as a JSON number", STATUS_KEY, headers(STATUS_KEY),
     changed(STATUS, ["phone_number"], 101), "phone_number: 101 is not of type 'string'"),
    ("body of another device", STATUS_KEY, headers(STATUS_KEY),
     changed(STATUS, ["phone_number"], "102"), "body's phone_number is '102'"),
    ("not JSON", STATUS_KEY, headers(STATUS_KEY), "{", "is not JSON"),
    ("status on the snapshot's key", FULLINFO_KEY, headers(FULLINFO_KEY), STATUS,
     "'devices' is a required property"),
    ("snapshot status without calls", FULLINFO_KEY, headers(FULLINFO_KEY),
     changed(FULLINFO, ["devices_status", "101", "calls"], ...), "'calls' is a required property"),
    ("device without its type", FULLINFO_KEY, headers(FULLINFO_KEY),
     changed(FULLINFO, ["devices", 0, "type"], ...), "'type' is a required property"),
    ("availability as text", AVAILABILITY_KEY, headers(AVAILABILITY_KEY),
     changed(AVAILABILITY, ["available"], "false"), "'false' is not of type 'boolean'"),
    ("unknown reason", AVAILABILITY_KEY, headers(AVAILABILITY_KEY),
     changed(AVAILABILITY, ["reason"], "offline"), "'offline' is not one of"),
    ("local time", AVAILABILITY_KEY, headers(AVAILABILITY_KEY),
     changed(AVAILABILITY, ["since"], "2026-12-18T12:43:00+01:00"), "does not match"),
    ("wrong opcode", STATUS_KEY, headers(STATUS_KEY, opcode="EV_PBX_FULLINFO"), STATUS,
     "has no message with opcode 'EV_PBX_FULLINFO'"),
    ("fifth header", STATUS_KEY, headers(STATUS_KEY, origin="test"), STATUS,
     "('origin' was unexpected)"),
    ("header missing", STATUS_KEY, headers(STATUS_KEY, version=None), STATUS,
     "'version' is a required property"),
    ("other version", STATUS_KEY, headers(STATUS_KEY, version="v2.0"), STATUS,
     "version: 'v1.0' was expected"),
    ("timestamp as an integer", STATUS_KEY, headers(STATUS_KEY, timestamp=1797580980), STATUS,
     "header timestamp is not an AMQP timestamp"),
    ("opcode as bytes", STATUS_KEY, headers(STATUS_KEY, opcode=b"EV_PBX_DEVICE_STATUS"), STATUS,
     "has no message with opcode b'EV_PBX_DEVICE_STATUS'"),
    ("topic not the key", STATUS_KEY, headers(STATUS_KEY, topic="c.1.n.2.p.3.pbx.4.d.102."
                                              "device_status"), STATUS, "header topic is"),
    ("unknown key", "c.1.n.2.p.3.pbx.4.status", {}, STATUS, "no channel of the contract"),
    ("letters in a location number", "c.x.n.2.p.3.pbx.4.topology",
     headers("c.x.n.2.p.3.pbx.4.topology"), {"devices": []}, "topic: 'c.x.n.2"),
]


def encoded(body):
    return body if isinstance(body, str) else json.dumps(body, separators=(",", ":"))


class ContractTest(unittest.TestCase):
    def setUp(self):
        self.contract = contract.Contract()

    def test_document_examples_keep_the_contract(self):
        with open(contract.DOCUMENT, encoding="utf-8") as file:
            document = yaml.safe_load(file)
        for channel in document["channels"].values():
            if channel["bindings"].get("$ref", "").endswith("/publishTarget"):
                for reference in channel["messages"].values():
                    message = document["components"]["messages"][reference["$ref"].split("/")[-1]]
                    for example in message["examples"]:
                        with self.subTest(message=message["name"], example=example["name"]):
                            values = dict(example["headers"])
                            values["timestamp"] = datetime.datetime.utcfromtimestamp(
                                values["timestamp"])
                            self.contract.check(values["topic"], values,
                                                encoded(example["payload"]))
        self.assertEqual(set(OPCODES.values()), set(self.contract.counts))

    def test_recorded_output_keeps_the_contract(self):
        checked = 0
        for key, body in recorded():
            self.contract.check(key, headers(key), body)
            checked += 1
        self.assertGreater(checked, 0, FIXTURES)

    def test_each_planted_fault_breaks_the_contract(self):
        for what, key, values, body, text in PLANTED:
            with self.subTest(what):
                with self.assertRaises(contract.Violation) as caught:
                    self.contract.check(key, values, encoded(body))
                self.assertIn(text, str(caught.exception))
        self.assertEqual({}, dict(self.contract.counts))


class RecorderTest(unittest.TestCase):
    """The recorder every end-to-end test watches the service with applies the contract."""

    def test_a_wrong_body_fails_the_wait_that_takes_it(self):
        url = broker_url(self)
        prefix = f"c.{secrets.randbelow(10**6)}.n.2.p.3.pbx.4"
        recorder = Recorder(url, "amq.topic", prefix + ".#")
        self.addCleanup(recorder.close)
        connection = pika.BlockingConnection(pika.URLParameters(url))
        self.addCleanup(connection.close)
        channel = connection.channel()
        key = f"{prefix}.d.101.device_status"

        def publish(body):
            channel.basic_publish("amq.topic", key, encoded(body).encode(), pika.BasicProperties(
                content_type="application/json", headers=headers(key)))

        publish(STATUS)
        self.assertEqual(key, recorder.wait_for(1)[0].routing_key)
        publish(changed(STATUS, ["status"], "BUSY"))
        with self.assertRaises(contract.Violation) as caught:
            recorder.wait_for(2)
        self.assertIn("status: 'BUSY' is not one of", str(caught.exception))


if __name__ == "__main__":
    unittest.main(verbosity=2)
