#!/usr/bin/python3
"""The board's web page in a real browser (headless Chromium) against the real broker, the service
and the PBX simulator: each status and peer a device-status message tells is on the page within a
second of the message; the live duration counts; a silent service's statuses are marked stale; the
check fails on a page that stops updating (planted); the web server's limits hold.

    PYTHONPATH=tests /usr/bin/python3 tests/e2e/board_web_test.py \
        --board build/release/telquist-board \
        --telquist build/release/telquist --pbxsim build/release/pbxsim
        (with TELQUIST_AMQP_URL set, as scripts/test does; TELQUIST_SCREENSHOT=FILE keeps a
        screenshot of the page during a call)
"""

import json
import os
import re
import secrets
import socket
import tempfile
import time
import unittest

from harness.browser import Browser
from harness.processes import Process
from harness.service_config import service_config
from harness.site import broker_url, start_recorder, start_simulator
from harness.suite import main
from harness.polling import wait_until

BINARIES = {}
SITE = "1.2.3.4"
DEVICES = [
    {"phone_number": "101", "fullname": "Alice", "location_id": "1", "location_type": "BOOTH",
     "type": "SIP"},
    {"phone_number": "102", "fullname": "Bob", "location_id": "2", "location_type": "BOOTH",
     "type": "SIP"},
    {"phone_number": "103", "fullname": "Carol", "location_id": "3", "location_type": "OFFICE",
     "type": "SIP"},
]
# How late the page may show what a message told.
WITHIN = 1.0

# Every card on the page: number -> its name, status, peers and durations, as shown.
CARDS = """JSON.stringify(Object.fromEntries([...document.querySelectorAll('#board .device')].map(
  (d) => [d.dataset.number, {
    name: d.querySelector('.name').textContent,
    status: d.querySelector('.status').textContent,
    peers: [...d.querySelectorAll('.peer')].map((p) => p.textContent),
    durations: [...d.querySelectorAll('.duration')].map((p) => p.textContent),
    offline: d.querySelector('.offline-mark')?.textContent ?? null}])))"""
# The page keeps drawing, but into a copy of its grid that is no longer shown.
FREEZE = """(() => { const grid = document.getElementById('board');
  grid.replaceWith(grid.cloneNode(true)); })()"""

browser = None


def setUpModule():
    global browser
    if os.environ.get("TELQUIST_AMQP_URL"):
        browser = Browser()


def tearDownModule():
    if browser is not None:
        browser.close()


def shown(status_body):
    """What the page should show of a device-status body: its status and the peer of each call."""
    number = status_body["phone_number"]
    peers = [next((p for p in call["participants"] if p != number), "?")
             for call in status_body["calls"]]
    return {"status": status_body["status"], "peers": peers}


class Site:
    """The simulator (calls on command), a recorder, the service and the board with its page."""

    def __init__(self, test, url, *board_flags, availability=False):
        secret = secrets.token_hex(12)
        self.queue = "telquist.web." + secrets.token_hex(4)
        self.pbx, port = start_simulator(test, BINARIES["pbxsim"], secret,
                                         "101=Alice,102=Bob,103=Carol", "--ring-ms", "1500",
                                         "--talk-ms", "2500")
        self.recorder = start_recorder(test, url, self.queue)
        directory = tempfile.TemporaryDirectory()
        test.addCleanup(directory.cleanup)
        # The device list every second: the page's stale mark then means a silent service.
        with open(os.path.join(directory.name, "config.yml"), "w") as f:
            f.write(service_config(url, self.queue, port, secret, DEVICES,
                                   availability=availability).replace(
                "send-interval: 3600", "send-interval: 1"))
        self.service = Process("telquist", [BINARIES["telquist"], "--config-dir", directory.name])
        test.addCleanup(self.service.stop)
        self.service.wait_for(r"\tservice bootstrap completed\t")
        self.pbx.wait_for(r"^pbxsim: login accepted for telquist$")
        self.board = Process("board", [
            BINARIES["board"], "--url", url, "--exchange", "amq.topic", "--queue", self.queue,
            "--site", SITE, "--http", "127.0.0.1:0", *board_flags])
        test.addCleanup(self.board.stop)
        self.address = self.board.wait_for(r"board: web page on (http://127\.0\.0\.1:\d+/)$")[1]
        self.page = browser.open(self.address)
        test.addCleanup(self.page.close)

    def cards(self):
        return json.loads(self.page.evaluate(CARDS))

    def wait_cards(self, what, predicate, timeout):
        def probe():
            cards = self.cards()
            return cards if predicate(cards) else None
        return wait_until(what, probe, timeout)

    def follow(self, since, until, timeout=15.0):
        """Checks every device-status message recorded from the `since`th on, until `until(cards)`
        holds and none is left to check: the status and peers each tells are on the page within
        WITHIN seconds of the message, unless a later message of the device came first. The
        slowest showing, in seconds."""
        deadline = time.monotonic() + timeout
        slowest = 0.0
        waiting = {}  # number -> (message, what the page should show)
        checked = since
        while True:
            self.recorder.pump(0.01)
            for message in self.recorder.messages[checked:]:
                if message.routing_key.endswith(".device_status"):
                    body = json.loads(message.body)
                    number, expected = body["phone_number"], shown(body)
                    # A repeat (the periodic send) does not restart the clock of what it repeats.
                    if waiting.get(number, (None, None))[1] != expected:
                        waiting[number] = (message, expected)
            checked = len(self.recorder.messages)
            cards = self.cards()
            now = time.monotonic()
            for number, (message, expected) in list(waiting.items()):
                card = cards.get(number, {})
                if {"status": card.get("status"), "peers": card.get("peers")} == expected:
                    slowest = max(slowest, now - message.received)
                    del waiting[number]
                elif now > message.received + WITHIN:
                    raise AssertionError(f"not on the page within {WITHIN} s: {number} "
                                         f"{expected}, as {message}; the page: {card}")
            if not waiting and until(cards):
                return slowest
            if now > deadline:
                raise AssertionError(f"the page not as awaited within {timeout} s: {cards}")


class BoardWebTest(unittest.TestCase):
    def setUp(self):
        self.url = broker_url(self)

    def test_each_status_and_peer_on_the_page_within_a_second(self):
        site = Site(self, self.url, "--stale-after", "3")
        cards = site.wait_cards("the snapshot on the page", lambda c: len(c) == 3, 5.0)
        self.assertEqual({"101": "Alice", "102": "Bob", "103": "Carol"},
                         {n: c["name"] for n, c in cards.items()})
        self.assertEqual({"IDLE"}, {c["status"] for c in cards.values()})
        self.assertEqual("live", site.page.evaluate("document.getElementById('link').textContent"))

        since = len(site.recorder.messages)
        site.pbx.send("call 101 102")
        slowest = site.follow(
            since, lambda c: c["101"]["status"] == c["102"]["status"] == "TALKING")
        cards = site.cards()
        self.assertEqual({"status": "TALKING", "peers": ["102"]}, shown_card(cards["101"]))
        self.assertEqual({"status": "TALKING", "peers": ["101"]}, shown_card(cards["102"]))
        # The call's duration counts on by itself, between messages.
        first = cards["101"]["durations"][0]
        self.assertRegex(first, r"^0:0\d$")
        site.wait_cards("the duration counting", lambda c: c["101"]["durations"]
                        and c["101"]["durations"][0] > first, 2.0)
        if os.environ.get("TELQUIST_SCREENSHOT"):
            site.page.screenshot(os.environ["TELQUIST_SCREENSHOT"])
        slowest = max(slowest, site.follow(len(site.recorder.messages), lambda c: all(
            card["status"] == "IDLE" and not card["peers"] for card in c.values())))
        print(f"\nslowest status on the page: {slowest * 1000:.0f} ms after its message")

        # A service that dies without a word: its last statuses are marked stale (and not before:
        # the call took longer than --stale-after).
        self.assertFalse(site.page.evaluate("document.body.classList.contains('stale')"))
        site.service.stop()
        banner = wait_until("the page's stale banner", lambda: site.page.evaluate(
            "document.body.classList.contains('stale') && "
            "document.getElementById('banner').textContent"), 6.0)
        self.assertRegex(banner, r"^service silent for \d+ s: the statuses may be stale$")
        self.assertEqual(
            "connected to amqp://127.0.0.1:" + self.url.rsplit(":", 1)[1].split("/")[0] + "/",
            site.page.evaluate("document.getElementById('broker').textContent"))

    def test_a_device_the_pbx_cannot_reach_is_marked_offline_and_keeps_its_status(self):
        site = Site(self, self.url, availability=True)
        site.wait_cards("the snapshot on the page", lambda c: len(c) == 3, 5.0)
        site.recorder.pump(0.2)
        since = len(site.recorder.messages)
        site.pbx.send("unreachable 103")
        lost = site.recorder.wait_until(
            lambda m: m.routing_key.endswith(".d.103.device_availability"), since)
        # On the page within WITHIN seconds of the message.
        cards = site.wait_cards("the offline mark", lambda c: c["103"]["offline"],
                                max(0.0, lost.received + WITHIN - time.monotonic()))
        self.assertEqual("OFFLINE (unreachable)", cards["103"]["offline"])
        self.assertEqual("IDLE", cards["103"]["status"])
        self.assertIsNone(cards["101"]["offline"])
        site.pbx.send("reachable 103")
        wait_until("the mark gone", lambda: site.cards()["103"]["offline"] is None, 3.0)

    def test_a_page_that_stops_updating_fails_the_check(self):
        site = Site(self, self.url)
        site.wait_cards("the snapshot on the page", lambda c: len(c) == 3, 5.0)
        site.page.evaluate(FREEZE)
        since = len(site.recorder.messages)
        site.pbx.send("call 101 102")
        with self.assertRaises(AssertionError) as caught:
            site.follow(since, lambda c: c["101"]["status"] == "TALKING")
        self.assertIn("not on the page within", str(caught.exception))
        # The board had it all along: the same page loaded again shows the call.
        site.page.navigate(site.address)
        site.wait_cards("the call on a fresh page", lambda c: c.get("101", {}).get("status")
                        in ("DIALING", "TALKING"), 2.0)

    def test_the_servers_limits(self):
        site = Site(self, self.url)
        # The snapshot first: /state is asked below and must hold the devices.
        site.wait_cards("the snapshot on the page", lambda c: len(c) == 3, 5.0)
        host, port = re.match(r"http://(.+):(\d+)/", site.address).groups()

        def request(head):
            connection = socket.create_connection((host, int(port)), timeout=5)
            self.addCleanup(connection.close)
            connection.sendall(head.encode())
            return connection

        def answer(head):
            """The whole answer to `head`, the connection closed after it."""
            with request(head) as connection:
                return connection.makefile("rb").read().decode(errors="replace")

        self.assertRegex(answer("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"),
                         r"^HTTP/1.1 404 Not Found\r\n")
        self.assertRegex(answer("POST /events HTTP/1.1\r\nHost: a\r\n\r\n"),
                         r"^HTTP/1.1 405 Method Not Allowed\r\n")
        self.assertRegex(answer("GET / HTTP/1.1\r\nHost: a\r\nX: " + "x" * 9000 + "\r\n\r\n"),
                         r"^HTTP/1.1 431 Request Header Fields Too Large\r\n")
        state = answer("GET /state HTTP/1.1\r\nHost: a\r\n\r\n")
        self.assertIn("\r\nContent-Type: application/json\r\n", state)
        self.assertEqual(3, len(json.loads(state.split("\r\n\r\n", 1)[1])["rows"]))
        # Each stream holds one of the 16 places until it ends; the browser's page holds one, and
        # the browser may keep an idle connection open ahead of need until its head's deadline.
        streams = 0
        while True:
            head = request("GET /events HTTP/1.1\r\nHost: a\r\n\r\n").recv(4096).decode()
            if head.startswith("HTTP/1.1 503 Service Unavailable\r\n"):
                break
            self.assertRegex(head, r"^HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n")
            self.assertNotIn("Content-Length", head)
            streams += 1
            self.assertLessEqual(streams, 15)
        self.assertGreaterEqual(streams, 13)


def shown_card(card):
    return {"status": card["status"], "peers": card["peers"]}


if __name__ == "__main__":
    main(BINARIES, ["board", "telquist", "pbxsim"])
