#!/usr/bin/python3
"""Broker nodes lost under the service: a cluster of three nodes (scripts/broker cluster), booted
once for every scenario. The service is given every node's address and consumes a quorum
entry-point queue; an observer of the test's own (pika) takes what is published from a quorum
queue bound to the exchange, so that what was confirmed outlives the node that took it. Calls run
through the faults; at the end every device's statuses at the observer must hold what the
simulator's calls imply, in order (a message published twice is counted, not refused).

    PYTHONPATH=tests /usr/bin/python3 tests/fault/cluster_test.py \
        --telquist build/release/telquist --pbxsim build/release/pbxsim
"""

import os
import random
import re
import secrets
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

import pika

import fault_test as single  # its helpers; its scenarios stay in its own suite
from harness.processes import Process
from harness.service_config import service_config
from harness.suite import main

BINARIES = {}
BROKER_SCRIPT = single.BROKER_SCRIPT
NODES = 3
PREFIX = single.PREFIX
QUORUM = {"x-queue-type": "quorum"}


def free_run(count):
    """`count` consecutive loopback ports free at the moment, below the range the command-line
    tools of a node take for themselves (its distribution port + 10000)."""
    for _ in range(200):
        base = random.randint(20000, 30000)
        socks = []
        try:
            for port in range(base, base + count):
                socks.append(socket.create_server(("127.0.0.1", port)))
            return base
        except OSError:
            continue
        finally:
            for sock in socks:
                sock.close()
    raise RuntimeError("no free run of ports")


class Observer:
    """A quorum queue bound to the exchange for the site's messages, drained at the end."""

    def __init__(self, test, name):
        self.test = test
        self.name = name
        with test.channel() as channel:
            channel.queue_declare(name, durable=True, arguments=QUORUM)
            channel.queue_bind(name, "amq.topic", PREFIX + ".#")
        self.messages = []

    def take_until(self, done, stall=30):
        """Consumes until `done(messages)` holds; fails once nothing more came for `stall` seconds
        (the service may still be working off what it queued while nodes were down)."""
        progress = time.monotonic()
        while not done(self.messages):
            self.test.assertLess(time.monotonic() - progress, stall,
                                 f"the observer's messages stop short at {len(self.messages)}")
            taken = len(self.messages)
            with self.test.channel() as channel:
                for method, properties, body in channel.consume(
                        self.name, auto_ack=True, inactivity_timeout=0.5):
                    if method is None:
                        break
                    self.messages.append((method.routing_key, body.decode("utf-8")))
                channel.cancel()
            if len(self.messages) > taken:
                progress = time.monotonic()

    def statuses(self):
        got = {number: [] for number in single.NUMBERS}
        for key, body in self.messages:
            if key.endswith(".device_status"):
                got[key.split(".")[-2]].append(body)
        return got


class StatusTimes(threading.Thread):
    """The arrival time of every status message at a consumer of the test's own on one node, taken
    as it arrives (its own thread), for the time from a kill to the first status after it."""

    def __init__(self, url):
        super().__init__(daemon=True)
        parameters = pika.URLParameters(url)
        parameters.heartbeat = 0
        self._connection = pika.BlockingConnection(parameters)
        channel = self._connection.channel()
        queue = channel.queue_declare("", exclusive=True, auto_delete=True).method.queue
        channel.queue_bind(queue, "amq.topic", PREFIX + ".d.*.device_status")
        channel.basic_consume(queue, lambda *_: self.times.append(time.monotonic()),
                              auto_ack=True)
        self.times = []
        self._done = threading.Event()
        self.start()

    def run(self):
        try:
            while not self._done.is_set():
                self._connection.process_data_events(time_limit=0.05)
            self._connection.close()
        except pika.exceptions.AMQPError:
            pass

    def first_after(self, at, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            later = [t for t in list(self.times) if t > at]
            if later:
                return later[0]
            if time.monotonic() > deadline:
                raise AssertionError(f"no status within {timeout} s")
            self._done.wait(0.05)

    def close(self):
        self._done.set()
        self.join(5)


class Calls(threading.Thread):
    """Answered calls, one after another, placed through the simulator's commands until stopped;
    the last one placed always ends before the thread does."""
    PAIRS = [("101", "102"), ("103", "104"), ("102", "101"), ("104", "103")]

    def __init__(self, pbx):
        super().__init__(daemon=True)
        self.pbx = pbx
        self.placed = 0
        self.error = None
        self._done = threading.Event()
        self.start()

    def run(self):
        try:
            while not self._done.is_set():
                a, b = self.PAIRS[self.placed % len(self.PAIRS)]
                self.pbx.send(f"call {a} {b}")
                self.placed += 1
                self.pbx.wait_for(rf"^pbxsim: call \d+ {a} -> {b} ended$", timeout=30)
        except Exception as error:  # reported by stop()
            self.error = error

    def stop(self):
        self._done.set()
        self.join(60)
        if self.error:
            raise self.error
        return self.placed


class Cluster(unittest.TestCase):
    """The scenarios run in the order of their names: the last one takes every node down."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="telquist-fault-cluster.")
        cls.env = {**os.environ, "TELQUIST_BROKER_PORT": str(free_run(NODES)),
                   "TELQUIST_BROKER_DIST_PORT": str(free_run(NODES)),
                   "TELQUIST_BROKER_EPMD_PORT": str(single.free_ports(1)[0])}
        cls.failovers = []
        began = time.monotonic()
        try:
            out = subprocess.run([BROKER_SCRIPT, "cluster", str(NODES), cls.dir], env=cls.env,
                                 check=True, capture_output=True, text=True, timeout=240).stdout
            cls.ports = [urllib.parse.urlsplit(u).port for u in out.splitlines()[-NODES:]]
        except BaseException:
            cls.tearDownClass()
            raise
        print(f"\ncluster of {NODES}: booted and joined in {time.monotonic() - began:.1f} s "
              f"(load {os.getloadavg()[0]:.1f})", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        if cls.failovers:
            print(f"\nnode killed under the service, its loss to the first status after it, "
                  f"{len(cls.failovers)} kills: median {statistics.median(cls.failovers):.2f} s, "
                  f"max {max(cls.failovers):.2f} s", file=sys.stderr)
        subprocess.run([BROKER_SCRIPT, "stop", cls.dir], capture_output=True)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def url(self, node):
        # The guest account, which logs in over loopback only: adding a user of the test's own
        # takes two rabbitmqctl calls, a minute or more on a loaded machine.
        return f"amqp://guest:guest@127.0.0.1:{self.ports[node]}/"

    def channel(self, avoid=()):
        """A channel on the first node up, other than `avoid`; closing it closes its connection."""
        for node in range(NODES):
            if node in avoid:
                continue
            try:
                connection = pika.BlockingConnection(pika.URLParameters(self.url(node)))
            except pika.exceptions.AMQPConnectionError:
                continue
            return _Closing(connection.channel(), connection)
        raise AssertionError("no node answers")

    def setUp(self):
        # A scenario that failed midway may have left a node down: each starts with all of them.
        for node in range(NODES):
            if not self.answers(node):
                self.broker("restart", self.dir, str(node + 1))
        self.secret = "ami-" + secrets.token_hex(12)
        self.queue = "telquist.cluster." + secrets.token_hex(4)
        self.observer = Observer(self, "telquist.observer." + secrets.token_hex(4))
        self.addCleanup(self.delete_queues)
        self.pbx = Process(
            "pbxsim",
            [BINARIES["pbxsim"], "--port", "0", "--commands", "--username", "telquist",
             "--endpoints", ",".join(single.NUMBERS), "--ring-ms", "80", "--talk-ms", "80"],
            env={**os.environ, "PBXSIM_SECRET": self.secret}, stdin=True)
        self.addCleanup(self.pbx.stop)
        pbx_port = self.pbx.wait_for(r"listening on 127\.0\.0\.1:(\d+)").group(1)
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        config = service_config("-", self.queue, pbx_port, self.secret, single.DEVICES)
        # Every node's address, and the entry point a quorum queue.
        config = config.replace("  url: -\n", "  urls:\n" + "".join(
            f"    - {self.url(node)}\n" for node in range(NODES)))
        config = re.sub(r"(    declare-args:\n)", r"\1      x-queue-type: quorum\n", config)
        with open(os.path.join(directory.name, "config.yml"), "w") as f:
            f.write(config)
        self.service = Process("telquist", [BINARIES["telquist"], "--config-dir", directory.name])
        self.addCleanup(self.service.stop)
        self.addCleanup(self.check_no_secret)
        self.service.wait_for(r"\tservice bootstrap completed\t", timeout=30)
        self.pbx.wait_for(r"^pbxsim: login accepted for telquist$")

    def delete_queues(self):
        try:
            with self.channel() as channel:
                for queue in (self.queue, self.observer.name):
                    channel.queue_delete(queue)
        except (AssertionError, pika.exceptions.AMQPError):
            pass  # every node down: the next cluster starts empty

    def check_no_secret(self):
        self.service.drain()
        for line in self.service.lines:
            self.assertNotIn("guest:guest@", line)
            self.assertNotIn(self.secret, line)

    def service_node(self):
        """The node of the service's last connect, from its log (host and port)."""
        port = None
        for line in self.service.drain():
            match = re.search(r"\t(?:connected|reconnect success)\t.*\"port\": (\d+)", line)
            if match:
                port = int(match.group(1))
        return self.ports.index(port)

    def broker(self, *argv, wait=True):
        """scripts/broker with `argv`; without `wait`, the process, which a cleanup waits for."""
        process = subprocess.Popen([BROKER_SCRIPT, *argv], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        if not wait:
            self.addCleanup(process.communicate, timeout=180)
            return process
        _, err = process.communicate(timeout=180)
        self.assertEqual(process.returncode, 0, err)
        return process

    def answers(self, node):
        try:
            socket.create_connection(("127.0.0.1", self.ports[node]), timeout=2).close()
            return True
        except OSError:
            return False

    def check_statuses(self, calls):
        """Every status the calls imply reached the observer, in each device's order; returns how
        many came twice."""
        expected = single.Fault.expected_statuses(self, calls)

        def complete(_):
            got = self.observer.statuses()
            return all(is_subsequence(expected[n], got[n]) for n in single.NUMBERS)
        self.observer.take_until(complete)
        got = self.observer.statuses()
        for number in single.NUMBERS:
            self.assertEqual(got[number][-1], expected[number][-1], number)
        return sum(len(got[n]) - len(expected[n]) for n in single.NUMBERS)

    def test_1_node_of_the_service_killed_under_calls_fails_over_and_loses_nothing(self):
        calls = Calls(self.pbx)
        kills = 5
        for _ in range(kills):
            node = self.service_node()
            times = StatusTimes(self.url((node + 2) % NODES))
            self.addCleanup(times.close)
            times.first_after(time.monotonic())  # calls flow
            mark = len(self.service.drain())
            self.broker("kill", self.dir, str(node + 1))
            # Booted again at once: a node takes longer than the failover to answer.
            restart = self.broker("restart", self.dir, str(node + 1), wait=False)
            # Counted from the loss as the service saw it: a killed node's connections are reset
            # at once, while the kill command itself may take seconds to return on a loaded
            # machine.
            self.service.wait_for(r"\tconnection closed, try to reconnect\t")
            killed = self.service.matched_at
            self.service.wait_for(r"\treconnect success\t", timeout=10)
            reconnected = self.service.matched_at
            failover = times.first_after(reconnected) - killed
            if not self.failovers:  # once: what a node's loss looks like in the service's log
                print("\n" + "\n".join(line for line in self.service.drain()[mark:]
                                       if "rabbitmq-broker" in line), file=sys.stderr)
            times.close()
            self.failovers.append(failover)
            self.assertNotEqual(self.service_node(), node)
            print(f"\nnode {node + 1} killed: reconnected to node {self.service_node() + 1} "
                  f"{reconnected - killed:.2f} s after, first status {failover:.2f} s after "
                  f"(load {os.getloadavg()[0]:.1f})", file=sys.stderr)
            _, err = restart.communicate(timeout=180)
            self.assertEqual(restart.returncode, 0, err)
        placed = calls.stop()
        twice = self.check_statuses(placed)
        self.assertTrue(self.service.running(), self.service.output())
        print(f"\n{kills} kills under {placed} calls: {11 * placed} statuses, every one at the "
              f"observer, {twice} published twice", file=sys.stderr)
        self.stop_service()

    def test_2_requests_waiting_when_the_node_dies_are_answered_once_each(self):
        count = 20
        node = self.service_node()
        recorder = single.Recorder(self.url((node + 1) % NODES), "amq.topic", PREFIX + ".#")
        self.addCleanup(recorder.close)
        # In service first: the entry point has its members on every node and the service's
        # consumer answers. (A queue whose leader dies within a moment of its declaration may
        # refuse publishes for good on this broker: no operator's case.)
        self.requests_confirmed(1)
        recorder.wait_until(lambda m: m.routing_key == single.FULLINFO, timeout=15)
        since = len(recorder.messages)
        self.broker("kill", self.dir, str(node + 1))
        self.service.wait_for(r"\tconnection closed, try to reconnect\t")
        # Each request confirmed by the broker: one sent while the queue elects its next leader
        # may be refused or lost, and only a request the broker took can be owed an answer.
        self.requests_confirmed(count, avoid=(node,))
        # Waiting, with nobody to take them (the count is the new leader's once the queue has one
        # again, if it was on the dead node).
        waiting = recorder.wait_ready_count(self.queue, count, timeout=5)
        self.service.wait_for(r"\treconnect success\t", timeout=10)
        answers = recorder.wait_for(since + count, timeout=30)[since:]
        self.assertTrue(all(m.routing_key == single.FULLINFO for m in answers), answers)
        recorder.pump(0.5)
        extra = sum(1 for m in recorder.messages[since:]
                    if m.routing_key == single.FULLINFO) - count
        # Each acknowledged once its answer was confirmed: after the stop, which would give back
        # any request left unacknowledged, none is ready again.
        self.stop_service()
        self.assertEqual(recorder.ready_count(self.queue), 0)
        print(f"\n{count} requests sent to the quorum entry point while the service's node was "
              f"down ({waiting} counted waiting): all answered after the failover, {extra} "
              f"answered twice", file=sys.stderr)
        self.broker("restart", self.dir, str(node + 1))

    def requests_confirmed(self, count, avoid=(), timeout=30):
        """Sends `count` requests to the entry point, each again until the broker confirms it.
        A refusal comes on a fresh channel: one that met the queue without a leader refuses
        everything after, though the queue has its next leader by then."""
        deadline = time.monotonic() + timeout
        sent = 0
        while sent < count:
            with self.channel(avoid) as channel:
                channel.confirm_delivery()
                try:
                    while sent < count:
                        channel.basic_publish("", self.queue, b"", pika.BasicProperties(
                            headers={"opcode": "REQ_PBX_GET_FULLINFO"}), mandatory=True)
                        sent += 1
                except (pika.exceptions.NackError, pika.exceptions.UnroutableError):
                    self.assertLess(time.monotonic(), deadline, f"{sent} of {count} confirmed")

    def test_3_rolling_restart_of_every_node_under_calls_is_survived(self):
        calls = Calls(self.pbx)
        began = time.monotonic()
        for node in range(NODES):
            self.broker("restart", self.dir, str(node + 1))
            self.assertTrue(self.service.running(), self.service.output())
        placed = calls.stop()
        twice = self.check_statuses(placed)
        lost = sum("\tconnection closed, try to reconnect\t" in line
                   for line in self.service.drain())
        self.assertTrue(self.service.running(), self.service.output())
        print(f"\nrolling restart of {NODES} nodes in {time.monotonic() - began:.0f} s under "
              f"{placed} calls: the service's link lost {lost} times, never ended; every status "
              f"at the observer, {twice} published twice", file=sys.stderr)
        self.stop_service()

    def test_4_every_node_down_ends_the_service_in_order_with_1(self):
        for node in range(NODES):
            self.broker("kill", self.dir, str(node + 1))
        down = time.monotonic()
        self.assertEqual(self.service.wait_exit(20), 1, self.service.output())
        print(f"\nevery node killed: exit 1 {self.service.times[-1] - down:.1f} s after",
              file=sys.stderr)

    def stop_service(self):
        self.service.signal()
        self.assertEqual(self.service.wait_exit(10), 0, self.service.output())


class _Closing:
    """A channel as a context manager that closes its connection."""

    def __init__(self, channel, connection):
        self.channel, self.connection = channel, connection

    def __enter__(self):
        return self.channel

    def __exit__(self, *_):
        try:
            self.connection.close()
        except pika.exceptions.AMQPError:
            pass


def is_subsequence(short, long):
    it = iter(long)
    return all(any(x == y for y in it) for x in short)


if __name__ == "__main__":
    main(BINARIES, ["telquist", "pbxsim"])
