"""A TCP fault proxy on loopback between the service and the broker, driven by the test: it
forwards, refuses new connections, cuts the ones it carries, or blackholes them (bytes vanish in
both directions, nothing is closed) for chosen durations."""

import select
import socket
import threading
import time


def _reset(sock):
    """Closes with a reset, as a peer that died does."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        sock.close()
    except OSError:
        pass


class Proxy:
    def __init__(self, target_port, target_host="127.0.0.1"):
        self._target = (target_host, target_port)
        self._lock = threading.Lock()
        self._pairs = []  # [client socket, upstream socket] per carried connection
        self._refuse_until = 0.0
        self._blackhole_until = 0.0
        self._stopping = False
        self._refusing = threading.Event()  # set while the listener is closed
        self._holing = threading.Event()  # set while the forwarding thread drops every byte
        self._listener = self._listen(0)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @staticmethod
    def _listen(port):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(16)
        return listener

    # What the test drives.
    def refuse(self, seconds):
        """No listener for `seconds`: new connections are refused by the kernel. Returns once the
        forwarding thread has closed the listener, so a cut right after cannot be followed by a
        reconnect through it."""
        with self._lock:
            self._refuse_until = time.monotonic() + seconds
        if not self._refusing.wait(2):
            raise AssertionError("the proxy did not stop listening within 2 s")

    def cut(self):
        """Resets every carried connection at once."""
        with self._lock:
            pairs, self._pairs = self._pairs, []
        for pair in pairs:
            for sock in pair:
                _reset(sock)

    def blackhole(self, seconds):
        """For `seconds` every byte either way is dropped and new connections hang; afterwards the
        blackholed connections are reset (their streams lost bytes and cannot be resumed). Returns
        once the forwarding thread drops bytes: from then on not one passes, so a test can time
        what follows from this return."""
        with self._lock:
            self._blackhole_until = time.monotonic() + seconds
        if not self._holing.wait(2):
            raise AssertionError("the proxy did not start dropping bytes within 2 s")

    def connections(self):
        with self._lock:
            return len(self._pairs)

    def close(self):
        self._stopping = True
        self._thread.join(5)
        self.cut()

    # The one forwarding thread.
    def _run(self):
        blackholed = False
        while not self._stopping:
            now = time.monotonic()
            with self._lock:
                refusing = now < self._refuse_until
                holing = now < self._blackhole_until
            if refusing and self._listener:
                self._listener.close()
                self._listener = None
                self._refusing.set()
            elif not refusing and not self._listener:
                self._listener = self._listen(self.port)
                self._refusing.clear()
            if blackholed and not holing:
                self.cut()
            blackholed = holing
            # Set only here, at the start of a round that drops: the rounds before it, which may
            # still have forwarded, are over.
            if holing:
                self._holing.set()
            else:
                self._holing.clear()
            with self._lock:
                socks = [s for pair in self._pairs for s in pair]
            try:
                readable, _, _ = select.select(
                    socks + ([self._listener] if self._listener else []), [], [], 0.05)
            except (OSError, ValueError):
                # cut() from the test's thread closed a socket of this round's list; the next
                # round lists the connections that are left.
                continue
            for sock in readable:
                if sock is self._listener:
                    self._accept()
                else:
                    self._forward(sock, holing)

    def _accept(self):
        client, _ = self._listener.accept()
        try:
            upstream = socket.create_connection(self._target, timeout=2)
        except OSError:
            _reset(client)
            return
        upstream.settimeout(None)
        with self._lock:
            self._pairs.append([client, upstream])

    def _forward(self, sock, holing):
        with self._lock:
            pair = next((p for p in self._pairs if sock in p), None)
        if pair is None:
            return
        other = pair[1] if sock is pair[0] else pair[0]
        try:
            data = sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            with self._lock:
                if pair in self._pairs:
                    self._pairs.remove(pair)
            sock.close()
            _reset(other)
            return
        if holing:
            return
        try:
            other.sendall(data)
        except OSError:
            with self._lock:
                if pair in self._pairs:
                    self._pairs.remove(pair)
            _reset(sock)
            _reset(other)
