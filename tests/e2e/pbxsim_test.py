#!/usr/bin/python3
"""The PBX simulator as a process: how it ends, which scripts and tests depend on.

    PYTHONPATH=tests /usr/bin/python3 tests/e2e/pbxsim_test.py --pbxsim build/release/pbxsim
"""

import os
import re
import signal
import socket
import tempfile
import time
import unittest

from harness.processes import Process
from harness.suite import main

BINARIES = {}


def login(port, secret):
    """A logged-in AMI connection to the simulator."""
    connection = socket.create_connection(("127.0.0.1", port), timeout=10)
    connection.sendall(
        f"Action: Login\r\nUsername: telquist\r\nSecret: {secret}\r\n\r\n".encode())
    return connection


def read_all(connection):
    received = b""
    while chunk := connection.recv(65536):
        received += chunk
    return received.decode()


class PbxsimProcess(unittest.TestCase):
    def start(self, *flags):
        process = Process("pbxsim", [BINARIES["pbxsim"], "--port", "0", *flags],
                          env={**os.environ, "PBXSIM_SECRET": "s3cret"})
        self.addCleanup(process.stop)
        port = int(process.wait_for(r"listening on 127\.0\.0\.1:(\d+)").group(1))
        return process, port

    def test_sigterm_ends_it_with_calls_under_way(self):
        process, port = self.start("--calls", "100", "--rate", "50", "--talk-ms", "60000")
        connection = login(port, "s3cret")
        self.addCleanup(connection.close)
        process.wait_for(r"^pbxsim: call 3 .* dialed: ")
        process.signal(signal.SIGTERM)
        self.assertEqual(process.wait_exit(timeout=10), 0)
        self.assertIn("Event: DialBegin\r\n", read_all(connection))

    def test_exit_after_calls_ends_it_once_the_client_has_read_them(self):
        stamps = tempfile.NamedTemporaryFile("r", suffix=".txt")
        self.addCleanup(stamps.close)
        process, port = self.start("--calls", "2", "--rate", "0", "--ring-ms", "0", "--talk-ms",
                                   "0", "--exit-after-calls", "--timestamps", stamps.name)
        connection = login(port, "s3cret")
        received = read_all(connection)  # the simulator ends its side when done
        # It exits once the client has read everything and closed its side too.
        self.assertTrue(process.running())
        connection.close()
        self.assertEqual(process.wait_exit(timeout=10), 0)
        self.assertIn("pbxsim: calls done: 2", process.lines)
        self.assertEqual(received.count("Event: DialBegin\r\n"), 2)
        self.assertEqual(received.count("Event: Hangup\r\n"), 4)
        self.assertTrue(received.endswith("\r\n\r\n"))
        # One line per DialBegin: the caller's Uniqueid, then when it went out (CLOCK_MONOTONIC).
        callers = re.findall(r"Event: DialBegin\r\n(?:.*\r\n)*?Uniqueid: (\S+)\r\n", received)
        lines = [line.split() for line in stamps.read().splitlines()]
        self.assertEqual([uniqueid for uniqueid, _ in lines], callers)
        times = [int(ns) for _, ns in lines]
        self.assertTrue(0 < times[0] <= times[1] <= time.clock_gettime_ns(time.CLOCK_MONOTONIC))

    def test_refuses_to_start_without_a_secret(self):
        process = Process("pbxsim", [BINARIES["pbxsim"], "--port", "0"],
                          env={k: v for k, v in os.environ.items() if k != "PBXSIM_SECRET"})
        self.addCleanup(process.stop)
        self.assertEqual(process.wait_exit(), 2)
        self.assertEqual(process.lines[0],
                         "pbxsim: a secret is required: --secret or PBXSIM_SECRET")


if __name__ == "__main__":
    main(BINARIES, ["pbxsim"])
