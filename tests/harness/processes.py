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
        self.times = []  # when each line was read (time.monotonic()), for measurements
        self._fresh = queue.Queue()
        self._proc = subprocess.Popen(
            argv, env=env, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._seen = 0  # lines already looked at by wait_for
        self.matched_at = None  # when the line that wait_for returned last was read

    def _read(self):
        for line in self._proc.stdout:
            self._fresh.put((time.monotonic(), line.rstrip("\n")))
        self._fresh.put(None)

    def _take(self, timeout):
        item = self._fresh.get(timeout=timeout)
        if item is None:
            return None
        self.times.append(item[0])
        self.lines.append(item[1])
        return item[1]

    def pid(self):
        return self._proc.pid

    def running(self):
        return self._proc.poll() is None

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
                    self.matched_at = self.times[self._seen - 1]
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

    def drain(self):
        """Takes every line read so far, without waiting."""
        try:
            while self._take(0) is not None:
                pass
        except queue.Empty:
            pass
        return self.lines

    def skip(self):
        """Marks every line read so far as looked at: wait_for sees only what comes after."""
        self.drain()
        self._seen = len(self.lines)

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
