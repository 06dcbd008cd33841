#!/usr/bin/python3
"""A real Prometheus (the Debian package) scraping the metrics endpoints of two sites, each its
own service with its own PBX simulator placing calls, all on loopback: the server answers a
query for each site's confirmation p99, and checks the example alert rules.

    PYTHONPATH=tests /usr/bin/python3 tests/e2e/prometheus_test.py \
        --telquist build/release/telquist --pbxsim build/release/pbxsim
        (with TELQUIST_AMQP_URL set, as scripts/test does)
"""

import json
import os
import secrets
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from harness.phone_book import device
from harness.processes import Process
from harness.service_config import service_config
from harness.site import broker_url
from harness.suite import main

BINARIES = {}
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DEVICES = [device(n, name) for n, name in
           (("101", "Alice"), ("102", "Bob"), ("103", "Carol"), ("104", "Dave"))]
P99 = ("histogram_quantile(0.99, sum by (instance, le) "
       "(rate(telquist_confirmation_round_trip_seconds_bucket[15s])))")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Prometheus(unittest.TestCase):
    def setUp(self):
        self.url = broker_url(self)
        self.prometheus = shutil.which("prometheus")
        self.promtool = shutil.which("promtool")
        self.assertIsNotNone(self.prometheus, "prometheus is missing: scripts/setup installs it")
        self.directory = tempfile.TemporaryDirectory()
        self.addCleanup(self.directory.cleanup)

    def start_site(self, instance):
        """A PBX simulator placing calls and the service of site `instance`; its endpoint."""
        secret = secrets.token_hex(12)
        queue = f"telquist.prometheus.{instance}." + secrets.token_hex(4)
        pbx = Process(
            f"pbxsim{instance}",
            [BINARIES["pbxsim"], "--port", "0", "--username", "telquist",
             "--endpoints", "101=Alice,102=Bob,103=Carol,104=Dave", "--calls", "100000",
             "--rate", "4", "--ring-ms", "100", "--talk-ms", "200"],
            env={**os.environ, "PBXSIM_SECRET": secret})
        self.addCleanup(pbx.stop)
        pbx_port = pbx.wait_for(r"listening on 127\.0\.0\.1:(\d+)").group(1)
        site = os.path.join(self.directory.name, f"site{instance}")
        os.mkdir(site)
        with open(os.path.join(site, "config.yml"), "w") as f:
            f.write(service_config(self.url, queue, pbx_port, secret, DEVICES, instance=instance)
                    + "metrics:\n  listen: 127.0.0.1:0\n")
        service = Process(f"telquist{instance}", [BINARIES["telquist"], "--config-dir", site])
        self.addCleanup(service.stop)
        port = service.wait_for(r"metrics endpoint listening.*127\.0\.0\.1:(\d+)").group(1)
        service.wait_for(r"\tservice bootstrap completed\t", timeout=30)
        return f"127.0.0.1:{port}"

    def query(self, port, expression):
        url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode(
            {"query": expression})
        with urllib.request.urlopen(url, timeout=10) as response:
            answer = json.load(response)
        self.assertEqual(answer["status"], "success", answer)
        return answer["data"]["result"]

    def test_prometheus_scrapes_two_sites_and_answers_each_sites_p99(self):
        targets = [self.start_site(1), self.start_site(2)]
        rules = os.path.join(ROOT, "docs", "alerts.yml")
        check = subprocess.run([self.promtool, "check", "rules", rules], capture_output=True,
                               text=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

        config = os.path.join(self.directory.name, "prometheus.yml")
        with open(config, "w") as f:
            f.write(f"""global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - {rules}
scrape_configs:
  - job_name: telquist
    static_configs:
      - targets: {json.dumps(targets)}
""")
        port = free_port()
        server = Process("prometheus", [
            self.prometheus, f"--config.file={config}",
            f"--storage.tsdb.path={os.path.join(self.directory.name, 'data')}",
            f"--web.listen-address=127.0.0.1:{port}"])
        self.addCleanup(server.stop)
        server.wait_for(r"Server is ready to receive web requests", timeout=60)

        deadline = time.monotonic() + 90
        while True:
            result = self.query(port, P99)
            values = {r["metric"]["instance"]: float(r["value"][1]) for r in result}
            if (sorted(values) == sorted(targets)
                    and all(0 < v < 10 for v in values.values())):
                break
            self.assertLess(time.monotonic(), deadline, f"no p99 for each site: {result}")
            time.sleep(1)  # the scrape interval: the event is the next scrape
        for instance, p99 in sorted(values.items()):
            print(f"confirmation p99 of {instance}: {p99 * 1000:.3f} ms", flush=True)
        up = self.query(port, 'up{job="telquist"}')
        self.assertEqual(sorted(float(r["value"][1]) for r in up), [1.0, 1.0])


if __name__ == "__main__":
    main(BINARIES, ["telquist", "pbxsim"])
