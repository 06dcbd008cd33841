#!/usr/bin/python3
"""The confirm loop with pika, for comparison only: same flags, same output line.

Run with /usr/bin/python3 (the interpreter that has python3-pika).
"""
import argparse
import time

import pika


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--exchange", required=True)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--size", type=int, required=True)
    args = parser.parse_args()

    connection = pika.BlockingConnection(pika.URLParameters(args.url))
    channel = connection.channel()
    channel.confirm_delivery()
    body = b"x" * args.size
    properties = pika.BasicProperties(content_type="application/octet-stream", delivery_mode=1)
    latencies = []
    begin = time.perf_counter()
    for _ in range(args.count):
        sent = time.perf_counter()
        # With confirms on, basic_publish returns once the broker has confirmed the message.
        channel.basic_publish(args.exchange, "confirm_loop", body, properties)
        latencies.append((time.perf_counter() - sent) * 1e6)
    seconds = time.perf_counter() - begin
    connection.close()
    latencies.sort()

    def at(q):
        return latencies[min(len(latencies) - 1, int(q * len(latencies)))]

    print("msgs_per_s=%.0f p50_us=%.0f p99_us=%.0f" % (args.count / seconds, at(0.5), at(0.99)))


if __name__ == "__main__":
    main()
