"""What the service has told so far: every device's last published status, from its device-status
messages and its snapshots, in the order they came."""

import json
import time

from harness.bodies import status


def latest(messages, prefix, numbers):
    """{number: status body} as the last of `messages` left each of `numbers` (IDLE before any)."""
    table = {n: status(n, "IDLE") for n in numbers}
    for message in messages:
        if message.routing_key == f"{prefix}.fullinfo":
            for number, body in json.loads(message.body)["devices_status"].items():
                if number in table:
                    table[number] = body
        elif message.routing_key.endswith(".device_status"):
            body = json.loads(message.body)
            if body["phone_number"] in table:
                table[body["phone_number"]] = body
    return table


def _agrees(published, truth, allowed):
    """`published` is `truth`, or differs only by a status of `allowed`."""
    if published == truth:
        return True
    return (published is not None and published["status"] in allowed
            and {**published, "status": truth["status"]} == truth)


def differences(published, truth, either=None):
    """The devices whose published status is not the truth, each with both, for a failure text.
    `either` ({number: statuses}) names devices that may show any of several statuses."""
    either = either or {}
    return {n: {"published": published.get(n), "truth": truth[n]}
            for n in truth if not _agrees(published.get(n), truth[n], either.get(n, ()))}


def wait_agreement(recorder, prefix, truth, timeout=10.0, either=None):
    """Waits until every device's last published status is its status in `truth` (or one of
    `either`'s for the device); fails with the disagreements when that does not come within
    `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        table = latest(recorder.messages, prefix, list(truth))
        if not differences(table, truth, either):
            return table
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise AssertionError(
                f"published statuses disagree with the PBX's channels after {timeout} s: "
                + json.dumps(differences(table, truth, either), indent=1))
        recorder.pump(min(remaining, 0.1))
