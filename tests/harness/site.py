"""The opening the end-to-end tests share: the broker from the environment (the test is skipped
without one), the PBX simulator on a free port taking commands, a recorder of everything the
site publishes with the service's request queue declared ahead of it, and the service with its
configuration file. Each piece is closed when the test ends (unittest's cleanups, in reverse
order)."""

import os
import secrets
import tempfile

from harness.processes import Process
from harness.recorder import Recorder
from harness.service_config import PREFIX, QUEUE_EXPIRES_MS


def broker_url(test):
    """TELQUIST_AMQP_URL; skips `test` when it is not set."""
    url = os.environ.get("TELQUIST_AMQP_URL")
    if not url:
        test.skipTest("TELQUIST_AMQP_URL is not set: no broker (scripts/test starts one)")
    return url


def start_simulator(test, pbxsim, secret, endpoints, *flags):
    """The simulator `pbxsim` with `endpoints`, taking commands on its standard input and
    accepting the login "telquist" with `secret`; (its process, its AMI port as text)."""
    pbx = Process(
        "pbxsim",
        [pbxsim, "--port", "0", "--commands", "--username", "telquist", "--endpoints", endpoints,
         *flags],
        env={**os.environ, "PBXSIM_SECRET": secret}, stdin=True)
    test.addCleanup(pbx.stop)
    return pbx, pbx.wait_for(r"listening on 127\.0\.0\.1:(\d+)").group(1)


def start_recorder(test, url, queue, prefix=PREFIX):
    """A recorder of everything published under `prefix`, with the request queue `queue`
    declared as the service declares it, so that no request sent before the service is up is
    lost; the queue is deleted at the end."""
    recorder = Recorder(url, "amq.topic", prefix + ".#")
    test.addCleanup(recorder.close)
    recorder.declare(queue, {"x-expires": QUEUE_EXPIRES_MS})
    test.addCleanup(recorder.delete, queue)
    return recorder


def open_site(test, pbxsim, endpoints, *flags, kind="e2e"):
    """The whole opening, in this order: broker, simulator (`endpoints` and `flags`), recorder.
    Sets on `test`: url, secret (the AMI secret), queue (telquist.KIND.<random>), pbx, pbx_port
    and recorder."""
    test.url = broker_url(test)
    test.secret = secrets.token_hex(12)
    test.queue = f"telquist.{kind}." + secrets.token_hex(4)
    test.pbx, test.pbx_port = start_simulator(test, pbxsim, test.secret, endpoints, *flags)
    test.recorder = start_recorder(test, test.url, test.queue)


def config_dir(test, config):
    """A folder of its own holding `config` as the service's config.yml; removed when `test`
    ends."""
    directory = tempfile.TemporaryDirectory()
    test.addCleanup(directory.cleanup)
    with open(os.path.join(directory.name, "config.yml"), "w") as f:
        f.write(config)
    return directory.name


def start_service(test, telquist, config, *flags, env=None):
    """The service `telquist` with `config` as its configuration file, `flags` and the environment
    `env` (none: this process's); stopped when `test` ends, before its folder is removed."""
    service = Process("telquist", [telquist, "--config-dir", config_dir(test, config), *flags],
                      env=env)
    test.addCleanup(service.stop)
    return service
