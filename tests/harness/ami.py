"""A small AMI client of the tests' own: logs in to the PBX simulator, keeps every event it sends,
and asks for its channel listing (CoreShowChannels), the PBX's own view of the calls."""

import socket
import threading
import time


def parse(block):
    """The headers of one AMI message, in order, as a list of (key, value)."""
    fields = []
    for line in block.split("\r\n"):
        key, sep, value = line.partition(": ")
        if sep:
            fields.append((key, value))
    return fields


class Ami:
    def __init__(self, port, secret, username="telquist"):
        self._socket = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
        self._socket.settimeout(None)
        self._lock = threading.Condition()
        self.events = []  # every event, as a dict, in order
        self._answers = {}  # ActionID -> list of dicts, complete once its list has ended
        self._done = set()
        self._next_id = 0
        self._closed = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        answer = self._ask({"Action": "Login", "Username": username, "Secret": secret},
                           lambda messages: True)
        if answer[0].get("Response") != "Success":
            raise AssertionError(f"AMI login refused: {answer}")

    def _read(self):
        buffer = b""
        while True:
            try:
                chunk = self._socket.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self._lock:
                    self._closed = True
                    self._lock.notify_all()
                return
            buffer += chunk
            while b"\r\n\r\n" in buffer:
                raw, buffer = buffer.split(b"\r\n\r\n", 1)
                message = dict(parse(raw.decode("utf-8", "replace")))
                with self._lock:
                    action = message.get("ActionID")
                    if action is not None and action in self._answers:
                        self._answers[action].append(message)
                    elif "Event" in message:
                        self.events.append(message)
                    self._lock.notify_all()

    def _ask(self, action, complete, timeout=10.0):
        with self._lock:
            self._next_id += 1
            action_id = f"test-{self._next_id}"
            self._answers[action_id] = []
        text = "".join(f"{k}: {v}\r\n" for k, v in action.items())
        self._socket.sendall(f"{text}ActionID: {action_id}\r\n\r\n".encode())
        deadline = time.monotonic() + timeout
        with self._lock:
            while not (self._answers[action_id] and complete(self._answers[action_id])):
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self._closed:
                    raise AssertionError(f"no answer to {action}: {self._answers[action_id]}")
                self._lock.wait(remaining)
            return self._answers.pop(action_id)

    def channels(self):
        """The CoreShowChannel events of a channel listing, in the order the PBX sent them."""
        answer = self._ask(
            {"Action": "CoreShowChannels"},
            lambda messages: messages[-1].get("Event") == "CoreShowChannelsComplete")
        return [m for m in answer if m.get("Event") == "CoreShowChannel"]

    def close(self):
        try:
            self._socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._socket.close()
        self._reader.join(5)
