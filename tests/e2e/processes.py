"""A child process whose output lines a test waits on, each wait bounded by a deadline."""

import queue
import re
import signal
import subprocess
import threading
import time


class Process:
    def __init__(self, name, argv, env=None, stdin=False):
        self.name = name
        self.lines = []  # every line so far, without its line end
        self._fresh = queue.Queue()
        self._proc = subprocess.Popen(
            argv, env=env, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._seen = 0  # lines already looked at by wait_for

    def _read(self):
        for line in self._proc.stdout:
            self._fresh.put(line.rstrip("\n"))
        self._fresh.put(None)

    def _take(self, timeout):
        line = self._fresh.get(timeout=timeout)
        if line is not None:
            self.lines.append(line)
        return line

    def wait_for(self, pattern, timeout=10.0):
        """The first line not yet looked at that matches `pattern` (a regular expression); fails
        when none comes within `timeout` seconds or the process ends first."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        while True:
            while self._seen < len(self.lines):
                line = self.lines[self._seen]
                self._seen += 1
                match = regex.search(line)
                if match:
                    return match
            remaining = deadline - time.monotonic()
            try:
                if remaining <= 0 or self._take(remaining) is None:
                    raise AssertionError(
                        f"{self.name}: no line matching {pattern!r}; output:\n" + self.output())
            except queue.Empty:
                raise AssertionError(
                    f"{self.name}: no line matching {pattern!r} within {timeout} s; output:\n"
                    + self.output()) from None

    def send(self, line):
        self._proc.stdin.write(line + "\n")
        self._proc.stdin.flush()

    def signal(self, number=signal.SIGTERM):
        self._proc.send_signal(number)

    def wait_exit(self, timeout=10.0):
        """The exit status, with every line of output read."""
        status = self._proc.wait(timeout=timeout)
        self._reader.join(timeout)
        while True:
            try:
                if self._take(0) is None:
                    break
            except queue.Empty:
                break
        return status

    def output(self):
        return "\n".join(self.lines)

    def stop(self):
        if self._proc.poll() is None:
            self._proc.kill()
            self._proc.wait()
        self._reader.join(10)
        for stream in (self._proc.stdin, self._proc.stdout):
            if stream:
                stream.close()
