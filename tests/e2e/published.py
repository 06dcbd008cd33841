"""What the service has told so far: every device's last published status, from its device-status
messages and its snapshots, in the order they came."""

import json
import time

from bodies import status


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


def differences(published, truth):
    """The devices whose published status is not the truth, each with both, for a failure text."""
    return {n: {"published": published[n], "truth": truth[n]}
            for n in truth if published.get(n) != truth[n]}


def wait_agreement(recorder, prefix, truth, timeout=10.0):
    """Waits until every device's last published status is its status in `truth`; fails with
    the disagreements when that does not come within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        table = latest(recorder.messages, prefix, list(truth))
        if table == truth:
            return table
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise AssertionError(
                f"published statuses disagree with the PBX's channels after {timeout} s: "
                + json.dumps(differences(table, truth), indent=1))
        recorder.pump(min(remaining, 0.1))
