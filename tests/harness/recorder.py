"""An AMQP client of its own (pika) that records what is published to an exchange and sends
requests: the service's output, seen from outside. Every message it takes must keep the message
contract (harness.contract), or the wait that took it fails; the benchmarks, whose timing a check
of some hundred microseconds a message would distort, leave the check out."""

import time

import pika

from harness import contract


class Message:
    def __init__(self, method, properties, body):
        self.routing_key = method.routing_key
        self.properties = properties
        self.headers = properties.headers or {}
        self.body = body.decode("utf-8")
        self.received = time.monotonic()

    def __repr__(self):
        return f"{self.routing_key} {self.headers.get('opcode')} {self.body}"


class Recorder:
    def __init__(self, url, exchange, pattern="#", check_contract=True):
        parameters = pika.URLParameters(url)
        # No heartbeats: a test may wait on something else for longer than the broker's interval.
        parameters.heartbeat = 0
        self._connection = pika.BlockingConnection(parameters)
        self._channel = self._connection.channel()
        self._queue = self._channel.queue_declare("", exclusive=True, auto_delete=True).method.queue
        self._channel.queue_bind(self._queue, exchange, pattern)
        self._channel.basic_consume(self._queue, self._take, auto_ack=True)
        self.messages = []
        self._contract = contract.shared() if check_contract else None

    def _take(self, channel, method, properties, body):
        self.messages.append(Message(method, properties, body))
        if self._contract:
            self._contract.check(method.routing_key, properties.headers or {}, body)

    def wait_for(self, count, timeout=10.0):
        """The first `count` messages recorded; fails when fewer came within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while len(self.messages) < count:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(
                    f"{len(self.messages)} of {count} messages within {timeout} s: {self.messages}")
            self._connection.process_data_events(time_limit=min(remaining, 0.2))
        return self.messages[:count]

    def wait_until(self, predicate, since=0, timeout=10.0):
        """The first message recorded after the first `since` for which `predicate` holds."""
        deadline = time.monotonic() + timeout
        seen = since
        while True:
            for message in self.messages[seen:]:
                if predicate(message):
                    return message
            seen = len(self.messages)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"no such message within {timeout} s: {self.messages}")
            self._connection.process_data_events(time_limit=min(remaining, 0.2))

    def pump(self, seconds):
        """Takes what arrives within `seconds` (returns early when something did)."""
        self._connection.process_data_events(time_limit=seconds)

    def request(self, queue, opcode, body=b""):
        """Publishes a request with the header "opcode" (none when `opcode` is None) to `queue`."""
        headers = None if opcode is None else {"opcode": opcode}
        self._channel.basic_publish("", queue, body, pika.BasicProperties(headers=headers))

    def declare(self, queue, arguments):
        """Declares `queue` as the service does: durable, not exclusive, kept when unused."""
        self._channel.queue_declare(queue, durable=True, arguments=arguments)

    def delete(self, queue):
        self._channel.queue_delete(queue)

    def ready_count(self, queue):
        """The messages ready for delivery in `queue` (not those delivered and unacknowledged)."""
        return self._channel.queue_declare(queue, passive=True).method.message_count

    def wait_ready_count(self, queue, count, timeout=10.0):
        """The ready count of `queue` once it is at least `count`, or when `timeout` has passed."""
        deadline = time.monotonic() + timeout
        while (ready := self.ready_count(queue)) < count and time.monotonic() < deadline:
            self._connection.process_data_events(time_limit=0.1)
        return ready

    def close(self):
        try:
            self._connection.close()
        except (pika.exceptions.ConnectionWrongStateError, pika.exceptions.StreamLostError):
            pass  # a broker that died took the connection with it
