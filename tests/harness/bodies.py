"""The message bodies the service publishes, built the way the tests expect them."""
import json


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def status(number, state, calls=()):
    return {"phone_number": number, "status": state, "calls": list(calls)}


def call(uniqueid, caller, callee):
    return {"id": uniqueid, "initiator": caller, "participants": [callee, caller]}
