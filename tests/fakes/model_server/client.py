"""Starts the mock model server for a test and talks to its control endpoints.

    with ModelServer(script=[{"text": "Hello"}]) as server:
        server.base_url            # "http://127.0.0.1:<port>/v1", for a provider's baseUrl
        server.set_script([...])   # replace the queue of replies
        server.requests()          # what the server received, oldest first
        server.chat_requests()     # only the chat-completion requests
        server.release("name")     # end a named stall

The server runs as a child with a pipe on its standard input: if the test process
dies, the pipe closes and the server stops by itself. Standard library only.
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SERVER_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "server.py")
START_TIMEOUT_S = 15.0


class ModelServerError(Exception):
    pass


class ModelServer:
    def __init__(self, script=None, max_lifetime_s=600.0, extra_args=()):
        self._script = script
        self._max_lifetime_s = max_lifetime_s
        self._extra_args = list(extra_args)
        self.process = None
        self.port = None
        self._stderr_lines = []

    # -- life ------------------------------------------------------------------

    def start(self):
        args = [sys.executable, SERVER_PATH, "--exit-on-stdin-eof",
                "--max-lifetime", str(self._max_lifetime_s)]
        script_file = None
        if self._script is not None:
            script_file = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
            json.dump(self._script, script_file)
            script_file.close()
            args += ["--script", script_file.name]
        args += self._extra_args
        self.process = subprocess.Popen(
            args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._stderr_reader = threading.Thread(target=self._collect_stderr, daemon=True)
        self._stderr_reader.start()
        try:
            self.port = self._read_port()
        finally:
            if script_file is not None:
                os.unlink(script_file.name)
        return self

    def _read_port(self):
        found = {}

        def read():
            found["line"] = self.process.stdout.readline().decode(errors="replace").strip()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reader.join(START_TIMEOUT_S)
        line = found.get("line", "")
        if not line.startswith("PORT "):
            self.stop()
            raise ModelServerError(
                f"mock model server did not report its port (got {line!r}); stderr: {self.stderr()}")
        return int(line.split()[1])

    def _collect_stderr(self):
        for line in self.process.stderr:
            self._stderr_lines.append(line.decode(errors="replace").rstrip("\n"))

    def stderr(self):
        return "\n".join(self._stderr_lines)

    def stop(self, timeout_s=10.0):
        """Closes the server's stdin (its signal to stop) and waits; kills it past the deadline."""
        if self.process is None:
            return None
        if self.process.stdin and not self.process.stdin.closed:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
        try:
            code = self.process.wait(timeout_s)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait(timeout_s)
        self._stderr_reader.join(timeout_s)
        self.process.stdout.close()
        self.process.stderr.close()
        return code

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- addresses and control -------------------------------------------------

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def base_url(self):
        return f"{self.url}/v1"

    def call(self, method, path, value=None, timeout_s=10.0):
        """One request to the server; returns (status, parsed JSON or text)."""
        data = None if value is None else json.dumps(value).encode()
        request = urllib.request.Request(self.url + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout_s) as response:
                return response.status, decode(response.read())
        except urllib.error.HTTPError as error:
            with error:
                return error.code, decode(error.read())

    def _control(self, method, path, value=None):
        status, body = self.call(method, path, value)
        if status != 200:
            raise ModelServerError(f"{method} {path} answered {status}: {body}")
        return body

    def set_script(self, replies, append=False, models=None):
        script = {"replies": replies, "append": append}
        if models is not None:
            script["models"] = models
        self._control("POST", "/_control/script", script)

    def requests(self):
        return self._control("GET", "/_control/requests")

    def chat_requests(self):
        return [r for r in self.requests() if r["path"].endswith("/chat/completions")]

    def release(self, name=None):
        self._control("POST", "/_control/release", {} if name is None else {"name": name})

    def wait_for_requests(self, count, timeout_s=30.0):
        """Waits until at least `count` chat requests arrived; returns them."""
        deadline = time.monotonic() + timeout_s
        while True:
            found = self.chat_requests()
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise ModelServerError(f"expected {count} chat requests within {timeout_s}s, got {len(found)}")
            time.sleep(0.05)


def decode(raw):
    text = raw.decode("utf-8", errors="replace")
    try:
        return json.loads(text)
    except json.JSONDecodeError:
        return text


def sse_data(raw):
    """The `data:` payloads of a text/event-stream body, in order ("[DONE]" kept as text)."""
    payloads = []
    for block in raw.decode("utf-8").split("\n\n"):
        lines = [line[5:].lstrip() for line in block.split("\n") if line.startswith("data:")]
        if lines:
            data = "\n".join(lines)
            payloads.append(data if data == "[DONE]" else json.loads(data))
    return payloads
