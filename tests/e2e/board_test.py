#!/usr/bin/python3
"""The status board against the real broker, the service and the PBX simulator: in a real terminal
(tmux) and with its output on a pipe (one line per change).

    PYTHONPATH=tests /usr/bin/python3 tests/e2e/board_test.py --board build/release/telquist-board \
        --telquist build/release/telquist --pbxsim build/release/pbxsim
        (with TELQUIST_AMQP_URL set, as scripts/test does)
"""

import os
import re
import secrets
import shlex
import shutil
import subprocess
import tempfile
import unittest

import pika

from harness.phone_book import ALICE, BOB, CAROL
from harness.processes import Process
from harness.service_config import PREFIX, service_config
from harness.site import broker_url, start_simulator
from harness.suite import main
from harness.polling import wait_until

BINARIES = {}
SITE = "1.2.3.4"
DEVICES = [ALICE, BOB, CAROL]


class Site:
    """The simulator (calls on command) and the service, both up, on the test's broker."""

    def __init__(self, test, url, talk_ms, availability=False):
        secret = secrets.token_hex(12)
        self.queue = "telquist.board." + secrets.token_hex(4)
        self.pbx, port = start_simulator(test, BINARIES["pbxsim"], secret,
                                         "101=Alice,102=Bob,103=Carol", "--ring-ms", "200",
                                         "--talk-ms", str(talk_ms))

        directory = tempfile.TemporaryDirectory()
        test.addCleanup(directory.cleanup)
        with open(os.path.join(directory.name, "config.yml"), "w") as f:
            f.write(service_config(url, self.queue, port, secret, DEVICES,
                                   availability=availability))
        self.service = Process("telquist", [BINARIES["telquist"], "--config-dir", directory.name])
        test.addCleanup(self.service.stop)
        test.addCleanup(self._delete_queue, url)
        self.service.wait_for(r"\tservice bootstrap completed\t")
        self.pbx.wait_for(r"^pbxsim: login accepted for telquist$")

    def _delete_queue(self, url):
        connection = pika.BlockingConnection(pika.URLParameters(url))
        connection.channel().queue_delete(self.queue)
        connection.close()


class Tmux:
    """A tmux server of the test's own, with one window of a fixed size running `argv`."""

    def __init__(self, test, argv, env, columns=120, lines=20):
        self.socket = "board-test-" + secrets.token_hex(4)
        # exec: the board itself is the pane's process, so its own exit status is the pane's.
        command = "exec " + " ".join(shlex.quote(a) for a in argv)
        extra = []
        for key, value in env.items():
            extra += ["-e", f"{key}={value}"]
        self.run("new-session", "-d", "-s", "board", "-x", str(columns), "-y", str(lines),
                 *extra, command)
        # kill-server leaves the socket file behind; cleanups run last first.
        socket_path = self.run("display-message", "-p", "#{socket_path}").strip()
        test.addCleanup(lambda: os.path.exists(socket_path) and os.unlink(socket_path))
        test.addCleanup(self.run, "kill-server", check=False)
        # Keeps the pane after the board ends, so that its exit status can be read.
        self.run("set-option", "-t", "board", "remain-on-exit", "on")

    def run(self, *args, check=True):
        return subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True, text=True,
                              check=check).stdout

    def screen(self):
        return self.run("capture-pane", "-p", "-t", "board")

    def wait_for(self, what, predicate, timeout=15.0):
        """The first screen for which `predicate` holds."""
        def probe():
            screen = self.screen()
            return screen if predicate(screen) else None
        return wait_until(what, probe, timeout)

    def end(self, timeout=10.0):
        """How the board ended: "status N" or "signal N"."""
        def probe():
            out = self.run("list-panes", "-t", "board", "-F",
                           "#{pane_dead} #{pane_dead_status} #{pane_dead_signal}")
            dead, status, signal = (out.split() + ["", "", ""])[:3]
            if dead != "1":
                return None
            if not (status or signal):
                # Seen dead (its terminal closed) but not reaped: tmux 3.3 at times misses the
                # SIGCHLD, and reaps it only when another child of its ends. Give it one.
                self.run("run-shell", "true")
                return None
            return f"status {status}" if status else f"signal {signal}"
        return wait_until("the board's end", probe, timeout)


def rows(screen):
    """Number -> status of every device row on the screen."""
    found = {}
    for line in screen.splitlines():
        match = re.match(r"^(\d+)\s+\S+\s+([A-Z]+|\?)\s", line)
        if match:
            found[match.group(1)] = match.group(2)
    return found


class BoardTest(unittest.TestCase):
    def setUp(self):
        self.url = broker_url(self)

    def board_args(self, queue):
        return [BINARIES["board"], "--exchange", "amq.topic", "--queue", queue, "--site", SITE]

    def test_a_call_on_screen_in_a_real_terminal(self):
        self.assertIsNotNone(shutil.which("tmux"), "tmux is missing: scripts/setup installs it")
        site = Site(self, self.url, talk_ms=2500)
        # The URL through the environment, as an operator keeps a password out of `ps`.
        tmux = Tmux(self, self.board_args(site.queue),
                    {"TELQUIST_BOARD_URL": self.url, "TERM": "xterm-256color"})

        # The service logged in long before: only the board's own request can fill the names in.
        screen = tmux.wait_for("the snapshot on screen",
                               lambda s: re.search(r"^101\s+Alice\s+IDLE", s, re.M))
        self.assertEqual(rows(screen), {"101": "IDLE", "102": "IDLE", "103": "IDLE"}, screen)
        self.assertIn("connected   broker amqp://127.0.0.1:", screen)
        self.assertNotIn("guest", screen)

        site.pbx.send("call 101 102")
        screen = tmux.wait_for("both talking", lambda s: rows(s).get("101") == "TALKING" and
                               rows(s).get("102") == "TALKING")
        self.assertRegex(screen, r"(?m)^101\s+Alice\s+TALKING\s+\d\d:\d\d:\d\d\s+to 102 since ")
        self.assertRegex(screen, r"(?m)^102\s+Bob\s+TALKING\s+\d\d:\d\d:\d\d\s+from 101 since ")
        self.assertEqual(rows(screen)["103"], "IDLE")
        # In colour on this terminal: the status, as tmux holds it, carries its attributes.
        coloured = tmux.run("capture-pane", "-p", "-e", "-t", "board")
        self.assertRegex(coloured, r"(?m)^101\s+Alice\s+(\x1b\[[0-9;]*m)+TALKING")
        wait_until("both idle again", lambda: rows(tmux.screen()) == {
            "101": "IDLE", "102": "IDLE", "103": "IDLE"})

        tmux.run("send-keys", "-t", "board", "C-c")
        self.assertEqual(tmux.end(), "status 0")
        # The terminal is given back: the table went with the alternate screen.
        self.assertNotIn("TALKING", tmux.screen())

    def test_a_silent_services_statuses_are_marked_stale(self):
        site = Site(self, self.url, talk_ms=60000)
        tmux = Tmux(self, self.board_args(site.queue) + ["--stale-after", "3"],
                    {"TELQUIST_BOARD_URL": self.url, "TERM": "xterm-256color"})
        tmux.wait_for("the snapshot on screen", lambda s: rows(s).get("101") == "IDLE")
        site.pbx.send("call 101 102")
        tmux.wait_for("a call under way", lambda s: rows(s).get("101") == "TALKING")
        # The service dies without a word; the broker stays, so the board stays "connected".
        site.service.stop()
        screen = tmux.wait_for("the footer's silence",
                               lambda s: re.search(r"service silent for \d+ s   connected", s))
        self.assertRegex(screen, r"(?m)^101\s+Alice\s+TALKING \(stale\)\s")
        self.assertRegex(screen, r"(?m)^103\s+Carol\s+IDLE \(stale\)\s")
        # Dimmed on a terminal with colour.
        coloured = tmux.run("capture-pane", "-p", "-e", "-t", "board")
        self.assertRegex(coloured,
                         r"(?m)^(\x1b\[[0-9;]*m)*\x1b\[(?:[0-9;]*;)?2m(\x1b\[[0-9;]*m)*101\s")
        tmux.run("send-keys", "-t", "board", "C-c")
        self.assertEqual(tmux.end(), "status 0")

    def test_a_device_the_pbx_cannot_reach_is_marked_in_a_word_and_a_colour(self):
        site = Site(self, self.url, talk_ms=200, availability=True)
        tmux = Tmux(self, self.board_args(site.queue),
                    {"TELQUIST_BOARD_URL": self.url, "TERM": "xterm-256color"})
        tmux.wait_for("the snapshot on screen", lambda s: rows(s).get("102") == "IDLE")
        site.pbx.send("unreachable 102")
        screen = tmux.wait_for("102 marked",
                               lambda s: re.search(r"(?m)^102\s+Bob\s+IDLE OFFLINE\s", s))
        self.assertEqual(rows(screen), {"101": "IDLE", "102": "IDLE", "103": "IDLE"}, screen)
        others = [line for line in screen.splitlines() if not line.startswith("102 ")]
        self.assertNotIn("OFFLINE", "\n".join(others))
        coloured = tmux.run("capture-pane", "-p", "-e", "-t", "board")
        # Bold magenta, which tmux holds as two attributes.
        self.assertRegex(coloured,
                         r"(?m)^102\s+Bob\s+(\x1b\[[0-9;]*m)*\x1b\[(?:[0-9;]*;)?35mIDLE OFFLINE")
        site.pbx.send("reachable 102")
        tmux.wait_for("the mark gone", lambda s: "OFFLINE" not in s)
        tmux.run("send-keys", "-t", "board", "C-c")
        self.assertEqual(tmux.end(), "status 0")

    def test_a_device_lost_and_regained_in_line_mode(self):
        site = Site(self, self.url, talk_ms=200, availability=True)
        board = Process("board", self.board_args(site.queue) + ["--url", self.url])
        self.addCleanup(board.stop)
        board.wait_for(r'^\d\d:\d\d:\d\d 103 IDLE "Carol"$')
        site.pbx.send("unreachable 103")
        board.wait_for(r'^\d\d:\d\d:\d\d 103 IDLE "Carol" OFFLINE \(unreachable\)$')
        site.pbx.send("reachable 103")
        board.wait_for(r'^\d\d:\d\d:\d\d 103 IDLE "Carol"$')
        board.signal()
        self.assertEqual(board.wait_exit(), 0)

    def test_one_line_per_change_when_not_on_a_terminal(self):
        site = Site(self, self.url, talk_ms=200)
        board = Process("board", self.board_args(site.queue) + ["--url", self.url])
        self.addCleanup(board.stop)
        board.wait_for(r"board: connected to amqp://127\.0\.0\.1:\d+/, snapshot requested$")
        for number, name in [("101", "Alice"), ("102", "Bob"), ("103", "Carol")]:
            board.wait_for(rf'^\d\d:\d\d:\d\d {number} IDLE "{name}"$')

        site.pbx.send("call 101 102")
        changes = [
            r'101 DIALING "Alice" to 102 since \d\d:\d\d:\d\d$',
            r'102 IDLE "Bob" from 101 since',
            r'102 RINGING "Bob" from 101 since',
            r'102 TALKING "Bob" from 101 since',
            r'101 TALKING "Alice" to 102 since',
            r'101 IDLE "Alice"$',
            r'102 IDLE "Bob"$',
        ]
        for change in changes:
            board.wait_for(r"^\d\d:\d\d:\d\d " + change)

        # Whatever else reaches the queue is counted and skipped, and nothing of it reaches the
        # terminal unescaped.
        connection = pika.BlockingConnection(pika.URLParameters(self.url))
        channel = connection.channel()
        key = PREFIX + ".d.101.device_status"
        for body, opcode in [(b"\xff{not json", "EV_PBX_DEVICE_STATUS"),
                             (b"[" * 100000, "EV_PBX_DEVICE_STATUS"),
                             (b'{"devices":7}', "EV_PBX_DEV_TOPOLOGY"),
                             (b"anything", None)]:
            headers = {"opcode": opcode} if opcode else {}
            channel.basic_publish("amq.topic", key, body, pika.BasicProperties(headers=headers))
        # Properties the board cannot read: skipped as well, and the board stays connected (it
        # consumes without acknowledgements, so it has nothing to reject).
        deep = {}
        for _ in range(200):
            deep = {"k": deep}
        channel.basic_publish("amq.topic", key, b"{}", pika.BasicProperties(
            headers={"opcode": "EV_PBX_DEVICE_STATUS", "deep": deep}))
        channel.basic_publish(
            "amq.topic", key,
            b'{"phone_number":"101","status":"\\u001b[2JTALKING","calls":[]}',
            pika.BasicProperties(headers={"opcode": "EV_PBX_DEVICE_STATUS"}))
        connection.close()
        board.wait_for(r"board: skipped a message on " + re.escape(key) + r": offset 0: ")
        board.wait_for(r"board: skipped a message on .*: offset 64: nested too deeply$")
        board.wait_for(r"board: skipped a message on .*: devices: array expected$")
        board.wait_for(r'^\d\d:\d\d:\d\d 101 \?\[2JTALKING "Alice"$')
        self.assertNotIn("\x1b", board.output())
        # Told apart from the deliveries, as the client reads it: its place among them may vary.
        self.assertIn("board: skipped a message on " + key +
                      ": message properties cannot be decoded: field tables nested too deep",
                      board.output())
        self.assertNotIn("disconnected", board.output())

        board.signal()
        self.assertEqual(board.wait_exit(), 0)

    def test_reconnects_after_the_broker_drops_its_connection(self):
        ctl = os.environ.get("TELQUIST_RABBITMQCTL")
        if not ctl:
            self.skipTest("TELQUIST_RABBITMQCTL is not set")
        board = Process("board", [BINARIES["board"], "--lines", "--queue",
                                  "telquist.board.nobody." + secrets.token_hex(4)],
                        env={**os.environ, "TELQUIST_BOARD_URL": self.url})
        self.addCleanup(board.stop)
        board.wait_for(r"board: connected to ")
        subprocess.run(shlex.split(ctl) + ["close_all_connections", "board test"], check=True,
                       capture_output=True)
        board.wait_for(r"board: disconnected: .*CONNECTION_FORCED - board test.*; connecting again")
        board.wait_for(r"board: connected to ")
        board.signal()
        self.assertEqual(board.wait_exit(), 0)


if __name__ == "__main__":
    main(BINARIES, ["board", "telquist", "pbxsim"])
