"""A real browser for the tests: Debian's Chromium, headless, driven over its DevTools protocol
(python3-websocket). One browser serves a whole suite; each page is a tab of its own."""

import base64
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import websocket

FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--remote-debugging-port=0", "--window-size=1280,720", "--hide-scrollbars"]


class Browser:
    def __init__(self, timeout=30.0):
        binary = shutil.which("chromium")
        if binary is None:
            raise RuntimeError("chromium is missing: scripts/setup installs it")
        self._profile = tempfile.TemporaryDirectory(prefix="telquist-chromium-")
        # A process group of its own, so that its helper processes end with it.
        self._process = subprocess.Popen(
            [binary, *FLAGS, f"--user-data-dir={self._profile.name}", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        # Chromium writes the port it took, and its own endpoint's path, once it listens.
        active = os.path.join(self._profile.name, "DevToolsActivePort")
        deadline = time.monotonic() + timeout
        while True:
            if os.path.exists(active):
                with open(active) as file:
                    lines = file.read().split()
                if len(lines) == 2:
                    break
            if self._process.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError(f"chromium did not open its DevTools port within {timeout} s")
            time.sleep(0.05)
        self.port = int(lines[0])
        self._browser = _Connection(f"ws://127.0.0.1:{self.port}{lines[1]}")

    def open(self, url):
        """A new tab showing `url`, once its document has loaded."""
        target = self._browser.call("Target.createTarget", url="about:blank")["targetId"]
        page = Page(self, target, _Connection(f"ws://127.0.0.1:{self.port}/devtools/page/{target}"))
        page.navigate(url)
        return page

    def close_target(self, target):
        self._browser.call("Target.closeTarget", targetId=target)

    def close(self):
        try:
            os.killpg(self._process.pid, signal.SIGTERM)
            self._process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self._process.pid, signal.SIGKILL)
            self._process.wait()
        except ProcessLookupError:
            pass  # it ended by itself
        # Its helpers may still be writing into the profile as they end.
        shutil.rmtree(self._profile.name, ignore_errors=True)


class Page:
    def __init__(self, browser, target, connection):
        self._browser = browser
        self._target = target
        self._connection = connection
        self._connection.call("Page.enable")

    def navigate(self, url, timeout=10.0):
        self._connection.call("Page.navigate", url=url)
        self._connection.wait_event("Page.loadEventFired", timeout)

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page (JSON-like values only)."""
        result = self._connection.call("Runtime.evaluate", expression=expression,
                                       returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def screenshot(self, path):
        data = self._connection.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as file:
            file.write(base64.b64decode(data))

    def close(self):
        self._connection.close()
        self._browser.close_target(self._target)


class _Connection:
    """One DevTools websocket: calls by id, events kept until asked for."""

    def __init__(self, url):
        # No Origin header: Chromium refuses DevTools clients from origins it was not told of.
        self._socket = websocket.create_connection(url, timeout=10, suppress_origin=True)
        self._next = 0
        self._events = []

    def call(self, method, timeout=10.0, **params):
        self._next += 1
        self._socket.send(json.dumps({"id": self._next, "method": method, "params": params}))
        deadline = time.monotonic() + timeout
        while True:
            message = self._receive(deadline, method)
            if message.get("id") == self._next:
                if "error" in message:
                    raise AssertionError(f"{method}: {message['error']}")
                return message["result"]
            if "method" in message:
                self._events.append(message)

    def wait_event(self, method, timeout):
        deadline = time.monotonic() + timeout
        while True:
            for event in self._events:
                if event["method"] == method:
                    self._events.remove(event)
                    return event["params"]
            message = self._receive(deadline, method)
            if "method" in message:
                self._events.append(message)

    def _receive(self, deadline, what):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise AssertionError(f"no answer from the browser for {what}")
        self._socket.settimeout(remaining)
        return json.loads(self._socket.recv())

    def close(self):
        self._socket.close()
