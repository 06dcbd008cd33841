"""The message contract, docs/asyncapi.yaml, as a check of one published message: its routing key
names a channel, its opcode one of that channel's messages, and its headers and body must then
satisfy that message's schemas (Debian's python3-jsonschema). The recorder checks every message it
takes, so every test that watches the service checks the contract too."""

import atexit
import collections
import datetime
import json
import os
import re
import sys

import jsonschema
import yaml

DOCUMENT = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "asyncapi.yaml")


class Violation(AssertionError):
    """A published message the contract does not allow; its text says which and why."""


def _resolve(node, root):
    """`node` with every local "$ref" replaced by what it points to (the document has no cycles)."""
    if isinstance(node, dict):
        if set(node) == {"$ref"}:
            target = root
            for part in node["$ref"].removeprefix("#/").split("/"):
                target = target[part.replace("~1", "/").replace("~0", "~")]
            return _resolve(target, root)
        return {key: _resolve(value, root) for key, value in node.items()}
    if isinstance(node, list):
        return [_resolve(item, root) for item in node]
    return node


class _Kind:
    def __init__(self, channel, message):
        self.channel = channel
        self.name = message["name"]
        self.headers = jsonschema.Draft7Validator(message["headers"])
        self.payload = jsonschema.Draft7Validator(message["payload"])


class _Channel:
    def __init__(self, name, channel):
        self.name = name
        pattern = re.sub(r"\\\{(\w+)\\\}", r"(?P<\1>[^.]+)", re.escape(channel["address"]))
        self.address = re.compile(pattern + r"\Z")
        self.kinds = {m["name"]: _Kind(name, m) for m in channel["messages"].values()}


class Contract:
    """The channels of the document that the service publishes on (routing keys of the exchange)."""

    def __init__(self, path=DOCUMENT):
        with open(path, encoding="utf-8") as file:
            document = yaml.safe_load(file)
        resolved = _resolve(document, document)
        self.channels = [
            _Channel(name, channel) for name, channel in resolved["channels"].items()
            if channel["bindings"]["amqp"]["is"] == "routingKey"]
        self.counts = collections.Counter()

    def check(self, routing_key, headers, body):
        """Raises Violation unless the contract allows the message; counts it by its opcode."""
        for channel in self.channels:
            matched = channel.address.match(routing_key)
            if matched:
                break
        else:
            raise Violation(f"{routing_key}: no channel of the contract has this routing key")
        if not isinstance(headers.get("timestamp"), datetime.datetime):
            raise Violation(f"{routing_key}: header timestamp is not an AMQP timestamp: "
                            f"{headers.get('timestamp')!r}")
        values = {name: _json_value(value) for name, value in headers.items()}
        kind = channel.kinds.get(values.get("opcode"))
        if kind is None:
            raise Violation(f"{routing_key}: channel {channel.name} has no message with opcode "
                            f"{values.get('opcode')!r}")
        _validate(kind.headers, values, f"{routing_key}: headers of {kind.name}")
        if values["topic"] != routing_key:
            raise Violation(f"{routing_key}: header topic is {values['topic']!r}")
        try:
            document = json.loads(body)
        except ValueError as error:
            raise Violation(f"{routing_key}: body of {kind.name} is not JSON: {error}") from None
        _validate(kind.payload, document, f"{routing_key}: body of {kind.name}")
        number = matched.groupdict().get("phoneNumber")
        if number is not None and document["phone_number"] != number:
            raise Violation(f"{routing_key}: body's phone_number is {document['phone_number']!r}")
        self.counts[kind.name] += 1


def _json_value(value):
    """A header value as the contract's schemas see it: an AMQP timestamp (read as UTC) as its
    whole seconds; everything else as read, so that a byte array is no string."""
    if isinstance(value, datetime.datetime):
        return int(value.replace(tzinfo=datetime.timezone.utc).timestamp())
    return value


def _validate(validator, instance, what):
    errors = sorted(validator.iter_errors(instance), key=lambda e: list(e.absolute_path))
    if errors:
        raise Violation(what + ": " + "; ".join(
            f"{'/'.join(map(str, e.absolute_path)) or '(whole)'}: {e.message}" for e in errors))


_shared = None


def shared():
    """The contract every recorder of this process checks against, loaded once; at the end of
    the process its counts go to standard error."""
    global _shared
    if _shared is None:
        _shared = Contract()
        atexit.register(_report, _shared)
    return _shared


def _report(contract):
    if contract.counts:
        counts = ", ".join(f"{name} {count}" for name, count in sorted(contract.counts.items()))
        print(f"contract: {sum(contract.counts.values())} published messages valid against "
              f"docs/asyncapi.yaml ({counts})", file=sys.stderr)
