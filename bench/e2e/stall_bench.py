#!/usr/bin/python3
"""How much of the PBX's event flood the service absorbs while the broker confirms nothing, before
the PBX's AMI socket stops being writable (where the PBX's `writetimeout` starts to count).

The recorded load session is replayed by the PBX simulator as fast as the service reads it, with a
broker memory alarm raised first, so that the service's first status message is never confirmed.
Once the service stops reading, the bytes the simulator managed to write are what the service's
queues and both sockets' buffers hold; divided by the rate at which the load was recorded (200
calls at 20 calls/s) they give the seconds of a real flood that fit in before the PBX sees an
unwritable socket.

    PYTHONPATH=tests /usr/bin/python3 bench/e2e/stall_bench.py
        (with `scripts/broker env DIR` evaluated; it raises and lifts that broker's memory alarm)
"""

import argparse
import gzip
import os
import re
import secrets
import shlex
import subprocess
import tempfile
import time

from harness.phone_book import booths
from harness.processes import Process
from harness.recorder import Recorder
from harness.service_config import PREFIX, service_config

DEVICES = booths(["101", "102", "103"])
RECORDED_SECONDS = 200 / 20  # the load session: 200 calls started at 20 calls/s


def socket_bytes(port):
    """(bytes the service's end received, its receive queue, the PBX end's send queue) of the AMI
    connection on `port`, from ss."""
    out = subprocess.run(["ss", "-tinH", "state", "established", f"( sport = :{port} or "
                          f"dport = :{port} )"], capture_output=True, text=True, check=True).stdout
    received = recv_q = send_q = 0
    lines = out.splitlines()
    for header, info in zip(lines[::2], lines[1::2]):
        fields = header.split()
        local = fields[2]
        if local.endswith(f":{port}"):  # the PBX's end
            send_q = int(fields[1])
        else:
            recv_q = int(fields[0])
            match = re.search(r"bytes_received:(\d+)", info)
            received = int(match.group(1)) if match else 0
    return received, recv_q, send_q


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    parser = argparse.ArgumentParser()
    parser.add_argument("--telquist", default=os.path.join(root, "build/release/telquist"))
    parser.add_argument("--pbxsim", default=os.path.join(root, "build/release/pbxsim"))
    parser.add_argument("--load", default=os.path.join(
        root, "tests/fixtures/ami-captures/load-200-calls.txt.gz"))
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    url, ctl = os.environ.get("TELQUIST_AMQP_URL"), os.environ.get("TELQUIST_RABBITMQCTL")
    if not url or not ctl:
        raise SystemExit("evaluate `scripts/broker env DIR` first")
    with gzip.open(args.load, "rt", newline="") as f:
        recording = f.read()
    byte_rate = len(recording.encode()) / RECORDED_SECONDS
    message_rate = recording.count("\r\n\r\n") / RECORDED_SECONDS

    secret, queue = secrets.token_hex(12), "telquist.bench." + secrets.token_hex(4)
    alarm = shlex.split(ctl) + ["-q", "set_vm_memory_high_watermark"]
    with tempfile.TemporaryDirectory() as directory:
        replay = os.path.join(directory, "replay.txt")
        with open(replay, "w", newline="") as f:
            f.write(recording * args.repeat)
        pbx = Process("pbxsim", [args.pbxsim, "--port", "0", "--commands", "--replay", replay],
                      env={**os.environ, "PBXSIM_SECRET": secret}, stdin=True)
        port = int(pbx.wait_for(r"listening on 127\.0\.0\.1:(\d+)").group(1))
        recorder = Recorder(url, "amq.topic", PREFIX + ".#", check_contract=False)
        with open(os.path.join(directory, "config.yml"), "w") as f:
            f.write(service_config(url, queue, port, secret, DEVICES))
        service = Process("telquist", [args.telquist, "--config-dir", directory])
        try:
            service.wait_for(r"\tservice bootstrap completed\t")
            pbx.wait_for(r"^pbxsim: login accepted")
            recorder.wait_until(lambda m: m.routing_key.endswith(".fullinfo"))
            subprocess.run(alarm + ["absolute", "10MB"], check=True)
            start = time.monotonic()
            pbx.send("start")
            # Stalled: nothing more received for 2 s.
            last, changed = socket_bytes(port), time.monotonic()
            while time.monotonic() - changed < 2:
                time.sleep(0.05)
                now = socket_bytes(port)
                if now[0] != last[0]:
                    last, changed = now, time.monotonic()
            received, recv_q, send_q = last
            service.wait_for(r"events chan is full", timeout=1)
            full_after = service.matched_at - start
        finally:
            subprocess.run(alarm + ["0.4"], check=True)
            service.signal()
            service.wait_exit(30)
            pbx.stop()
            recorder.delete(queue)
            recorder.close()
    read = received - recv_q
    held = received + send_q
    print(f"service read {read} bytes ({read / byte_rate:.2f} s of the recorded flood); "
          f"the AMI queue was full {full_after:.2f} s after the replay began; socket buffers: "
          f"service's receive queue {recv_q} bytes, PBX's send queue {send_q} bytes")
    print(f"all held before the PBX's socket is unwritable: {held} bytes, "
          f"{held / byte_rate:.2f} s at the recorded {byte_rate / 1000:.0f} kB/s "
          f"({message_rate:.0f} AMI messages/s)")


if __name__ == "__main__":
    main()
