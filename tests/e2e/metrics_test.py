#!/usr/bin/python3
"""The metrics endpoint of the service's binary, against the real broker that the test script
starts and the PBX simulator: counters move as calls go by, /readyz follows a broker outage and a
PBX drop, /healthz follows the processing loop, promtool accepts what /metrics says, and hostile
clients leave the service working.

    PYTHONPATH=tests /usr/bin/python3 tests/e2e/metrics_test.py --telquist build/release/telquist \
        --pbxsim build/release/pbxsim        (with TELQUIST_AMQP_URL set, as scripts/test does)
"""

import http.client
import os
import re
import secrets
import shlex
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from harness.phone_book import ALICE, BOB
from harness.processes import Process
from harness.proxy import Proxy
from harness.service_config import service_config
from harness.site import PREFIX, open_site
from harness.suite import main

BINARIES = {}
DEVICES = [ALICE, BOB]
SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*(?:\{[^}]*\})?) (\S+)$")


def scrape_text(text):
    """Every sample of an exposition as {name with labels: value}."""
    samples = {}
    for line in text.splitlines():
        if line.startswith("#") or not line:
            continue
        match = SAMPLE.match(line)
        assert match, f"not a sample line: {line!r}"
        samples[match.group(1)] = float(match.group(2))
    return samples


class Endpoint:
    def __init__(self, port):
        self.port = port

    def get(self, path, method="GET", timeout=10):
        """(status, body text, content type) of one request."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.request(method, path)
            response = connection.getresponse()
            return response.status, response.read().decode(), response.getheader("Content-Type")
        finally:
            connection.close()

    def metrics(self):
        status, body, _ = self.get("/metrics")
        assert status == 200, (status, body)
        return scrape_text(body)

    def wait(self, path, status, body=None, timeout=20):
        """Polls `path` until it answers `status` (and `body`, when given); fails after
        `timeout`."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = self.get(path)
            if last[0] == status and (body is None or last[1] == body):
                return last
            time.sleep(0.05)  # the poll's pace: the event is the answer changing
        raise AssertionError(f"{path} never answered {status} {body!r} in {timeout} s: {last}")

    def wait_metric(self, name, predicate, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            samples = self.metrics()
            if predicate(samples.get(name)):
                return samples
            if time.monotonic() > deadline:
                raise AssertionError(f"{name} is {samples.get(name)} after {timeout} s")
            time.sleep(0.05)


class Metrics(unittest.TestCase):
    def setUp(self):
        open_site(self, BINARIES["pbxsim"], "101=Alice,102=Bob", "--ring-ms", "50", "--talk-ms",
                  "50", kind="metrics")

    def assert_promtool_accepts(self, endpoint):
        """Prometheus's own checker finds nothing to say of the endpoint's /metrics."""
        promtool = shutil.which("promtool")
        self.assertIsNotNone(promtool, "promtool is missing: scripts/setup installs prometheus")
        _, text, _ = endpoint.get("/metrics")
        check = subprocess.run([promtool, "check", "metrics"], input=text, text=True,
                               capture_output=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout + check.stderr, "")

    def start(self, url=None, env=None, availability=False):
        """The service with its endpoint on a port the kernel picks; the endpoint once ready."""
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        config = service_config(url or self.url, self.queue, self.pbx_port, self.secret, DEVICES,
                                availability=availability)
        with open(os.path.join(directory.name, "config.yml"), "w") as f:
            f.write(config + "metrics:\n  listen: 127.0.0.1:0\n")
        self.service = Process("telquist", [BINARIES["telquist"], "--config-dir", directory.name],
                               env=env)
        self.addCleanup(self.service.stop)
        port = self.service.wait_for(r"metrics endpoint listening.*127\.0\.0\.1:(\d+)").group(1)
        endpoint = Endpoint(int(port))
        self.service.wait_for(r"\tservice bootstrap completed\t", timeout=30)
        self.recorder.wait_until(lambda m: m.routing_key == PREFIX + ".fullinfo", timeout=15)
        endpoint.wait("/readyz", 200, "ready\n")
        return endpoint

    def status_messages(self):
        return [m for m in self.recorder.messages if m.routing_key.endswith(".device_status")]

    def test_counters_move_as_calls_go_by_and_promtool_accepts_the_text(self):
        endpoint = self.start()
        status, body, content_type = endpoint.get("/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(content_type, "text/plain; version=0.0.4; charset=utf-8")
        before = scrape_text(body)
        self.assertEqual(before["telquist_broker_connected"], 1)
        self.assertEqual(before["telquist_pbx_logged_in"], 1)
        self.assertEqual(before['telquist_devices{status="IDLE"}'], 2)
        self.assertEqual(before['telquist_pbx_logins_total{outcome="success"}'], 1)
        self.assertEqual(before['telquist_broker_connects_total{outcome="success"}'], 1)
        self.assertEqual(before['telquist_messages_confirmed_total{opcode="EV_PBX_FULLINFO"}'], 1)
        self.assertEqual(before['telquist_rebuilds_total{outcome="success"}'], 1)
        self.assertRegex(body, r'telquist_build_info\{version="v[^"]+"\} 1\n')
        statuses_before = len(self.status_messages())

        # Three answered calls, one after the other; each publishes 11 statuses.
        for n in range(1, 4):
            self.pbx.send("call 101 102")
            self.pbx.wait_for(rf"^pbxsim: call {n} 101 -> 102 ended$", timeout=15)
        deadline = time.monotonic() + 15
        while len(self.status_messages()) < statuses_before + 33 and time.monotonic() < deadline:
            self.recorder.pump(0.2)
        published = len(self.status_messages()) - statuses_before
        self.assertEqual(published, 33)

        after = endpoint.wait_metric(
            'telquist_messages_confirmed_total{opcode="EV_PBX_DEVICE_STATUS"}',
            lambda v: v == before[
                'telquist_messages_confirmed_total{opcode="EV_PBX_DEVICE_STATUS"}'] + 33)
        moved = {name: after[name] - before.get(name, 0) for name in after}
        self.assertEqual(moved['telquist_call_events_total{event="DialBegin"}'], 3)
        self.assertGreaterEqual(moved['telquist_call_events_total{event="BridgeEnter"}'], 3)
        self.assertGreaterEqual(moved['telquist_call_events_total{event="DeviceStateChange"}'], 3)
        self.assertGreaterEqual(moved['telquist_call_events_total{event="Hangup"}'], 3)
        self.assertEqual(
            moved['telquist_messages_published_total{opcode="EV_PBX_DEVICE_STATUS"}'], 33)
        self.assertEqual(moved["telquist_confirmation_round_trip_seconds_count"], 33)
        self.assertEqual(moved["telquist_event_to_confirmation_seconds_count"], 33)
        self.assertGreater(moved["telquist_ami_messages_read_total"], 30)
        self.assertGreater(after["telquist_event_to_confirmation_seconds_sum"], 0)
        self.assertEqual(after["telquist_event_stream_depth"], 0)
        self.assertEqual(after["telquist_handoff_waiting"], 0)
        self.assertEqual(after['telquist_messages_refused_total{opcode="EV_PBX_DEVICE_STATUS"}'], 0)
        self.assertGreater(after["process_resident_memory_bytes"], 1 << 20)
        self.assertAlmostEqual(after["process_start_time_seconds"], time.time(), delta=120)

        # A request answered; and devices by status while a call is held.
        self.recorder.request(self.queue, "REQ_PBX_GET_FULLINFO")
        endpoint.wait_metric("telquist_requests_answered_total", lambda v: v == 1)
        self.pbx.send("call 101 102 hold 30s")
        self.pbx.wait_for(r"^pbxsim: call 4 101 -> 102 answered$", timeout=15)
        endpoint.wait_metric('telquist_devices{status="TALKING"}', lambda v: v == 2)

        self.assert_promtool_accepts(endpoint)

    def test_availability_per_device_and_unavailable_count_and_promtool_accepts_them(self):
        endpoint = self.start(availability=True)
        available = 'telquist_device_available{phone_number="%s"}'
        samples = endpoint.wait_metric("telquist_devices_unavailable", lambda v: v == 0)
        self.assertEqual((samples[available % "101"], samples[available % "102"]), (1, 1))
        self.pbx.send("unreachable 102")
        samples = endpoint.wait_metric(available % "102", lambda v: v == 0)
        self.assertEqual(samples["telquist_devices_unavailable"], 1)
        self.assertEqual(samples[available % "101"], 1)

        self.assert_promtool_accepts(endpoint)

        self.pbx.send("reachable 102")
        endpoint.wait_metric("telquist_devices_unavailable", lambda v: v == 0)

    def test_readyz_follows_a_broker_outage_and_a_pbx_drop(self):
        broker = urllib.parse.urlsplit(self.url)
        proxy = Proxy(broker.port or 5672)
        self.addCleanup(proxy.close)
        through = broker._replace(netloc=broker.netloc.replace(f":{broker.port}", f":{proxy.port}"))
        endpoint = self.start(url=urllib.parse.urlunsplit(through))

        proxy.cut()
        endpoint.wait("/readyz", 503, "broker not connected\n")
        self.assertEqual(endpoint.get("/healthz")[:2], (200, "ok\n"))
        endpoint.wait("/readyz", 200, "ready\n")
        samples = endpoint.metrics()
        self.assertEqual(samples['telquist_broker_connects_total{outcome="success"}'], 2)
        self.assertEqual(samples["telquist_broker_connected"], 1)

        self.pbx.send("drop 3s")
        endpoint.wait("/readyz", 503, "PBX not logged in\n")
        self.assertEqual(endpoint.metrics()["telquist_pbx_logged_in"], 0)
        endpoint.wait("/readyz", 200, "ready\n")
        samples = endpoint.metrics()
        self.assertEqual(samples['telquist_pbx_logins_total{outcome="success"}'], 2)
        self.assertGreaterEqual(samples['telquist_pbx_logins_total{outcome="failure"}'], 1)
        endpoint.wait_metric('telquist_rebuilds_total{outcome="success"}', lambda v: v == 2)

    def test_healthz_follows_the_processing_loop(self):
        ctl = os.environ.get("TELQUIST_RABBITMQCTL")
        if not ctl:
            self.skipTest("TELQUIST_RABBITMQCTL is not set")
        # A service manager's watchdog of 1 s: the loop counts as stuck after 1 s on one item.
        manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(manager.close)
        address = "@telquist-metrics-test-" + secrets.token_hex(8)
        manager.bind("\0" + address[1:])
        env = {k: v for k, v in os.environ.items() if not k.startswith(("NOTIFY_", "WATCHDOG_"))}
        env.update({"NOTIFY_SOCKET": address, "WATCHDOG_USEC": "1000000"})
        endpoint = self.start(env=env)
        self.assertEqual(endpoint.get("/healthz")[:2], (200, "ok\n"))

        # A memory alarm: the broker confirms nothing, so the loop waits on a status message. A
        # loop that waits for the broker on a live connection is alive, as for the watchdog.
        watermark = shlex.split(ctl) + ["set_vm_memory_high_watermark"]
        alarm = [True]

        def clear_alarm():
            if alarm[0]:
                subprocess.run(watermark + ["0.4"], check=True, capture_output=True)
                alarm[0] = False
        subprocess.run(watermark + ["absolute", "1"], check=True, capture_output=True)
        self.addCleanup(clear_alarm)
        self.pbx.send("call 101 102")
        # The endpoint answers throughout, and shows the queue behind the waiting loop.
        endpoint.wait_metric("telquist_handoff_waiting", lambda v: v >= 1)
        self.assertEqual(endpoint.get("/healthz")[:2], (200, "ok\n"))
        clear_alarm()

        # A PBX that does not answer the rebuild's query holds the loop for the query's 3 s
        # limit, three watchdog intervals: not alive meanwhile, alive again once it moves on.
        self.pbx.send("delay CoreShowChannels 10s")
        self.pbx.send("drop")
        endpoint.wait("/healthz", 503, "processing loop not running\n")
        endpoint.wait("/healthz", 200, "ok\n")

    def test_hostile_clients_leave_the_service_and_its_endpoint_working(self):
        endpoint = self.start()
        cases = [
            # (what is sent, the status line answered)
            (b"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi", "405"),
            (b"GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n", "404"),
            (b"GET /metrics HTTP/1.1\r\nHost: a\r\nX: " + b"x" * 9000 + b"\r\n\r\n", "431"),
            (b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n", "400"),
        ]
        for sent, answer in cases:
            with socket.create_connection(("127.0.0.1", endpoint.port), timeout=10) as client:
                client.sendall(sent)
                reply = b""
                while chunk := client.recv(4096):
                    reply += chunk
                self.assertEqual(reply.split(b" ")[1].decode(), answer, sent[:40])

        # Every slot held by a silent client: the next is turned away, calls still flow, and the
        # silent ones are dropped after 5 s.
        silent = [socket.create_connection(("127.0.0.1", endpoint.port), timeout=15)
                  for _ in range(16)]
        self.addCleanup(lambda: [s.close() for s in silent])
        deadline = time.monotonic() + 10
        while True:
            with socket.create_connection(("127.0.0.1", endpoint.port), timeout=10) as extra:
                # Served at once if a slot was still free: then try again.
                extra.sendall(b"GET /healthz HTTP/1.0\r\n\r\n")
                reply = extra.recv(4096)
            if reply.startswith(b"HTTP/1.1 503 ") or time.monotonic() > deadline:
                break
        self.assertTrue(reply.startswith(b"HTTP/1.1 503 Service Unavailable"), reply)
        before = len(self.status_messages())
        self.pbx.send("call 101 102")
        self.pbx.wait_for(r"^pbxsim: call 1 101 -> 102 ended$", timeout=15)
        while len(self.status_messages()) < before + 11 and time.monotonic() < deadline + 10:
            self.recorder.pump(0.2)
        self.assertEqual(len(self.status_messages()), before + 11)
        started = time.monotonic()
        for client in silent:
            self.assertEqual(client.recv(1), b"")
        self.assertLess(time.monotonic() - started, 7)
        self.assertEqual(endpoint.get("/healthz")[:2], (200, "ok\n"))


if __name__ == "__main__":
    main(BINARIES, ["telquist", "pbxsim"])
