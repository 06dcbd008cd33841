"""Waiting on a condition that no event announces (a page's content, a process's state)."""

import time


def wait_until(what, probe, timeout=15.0, interval=0.02):
    """The first true result of `probe()`, polled every `interval` seconds until `timeout` seconds
    have passed; fails naming `what`."""
    deadline = time.monotonic() + timeout
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {timeout} s: {what}")
        time.sleep(interval)
