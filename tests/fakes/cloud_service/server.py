#!/usr/bin/env python3
"""A fake of the cloud sandbox service on 127.0.0.1, standard library only.

Usage: server.py [--key KEY] [--vault VAULT] [--root DIR] [--max-lifetime S]

Prints "PORT <n>" once listening and stops when its standard input closes
(or after --max-lifetime seconds). Workspace-key requests must carry
"Authorization: Bearer KEY" (and "x-quorvel-vault: VAULT" when --vault is
given); a task's own calls carry the task token the start issued.

Routes live in a table. This file holds the table, the control routes and
the git remote; every "routes_*.py" file beside it is loaded at start and
its `register(service)` adds routes with `service.route(method, pattern,
handler)`, where `pattern` is a regular expression matched against the
whole path (query left out) and `handler(service, request)` returns an
`Answer` (or a `Stream` for event streams). Later files may replace a route
by registering the same method and pattern again; a file's optional
`finish(service)` runs once every file registered.

Control routes (no credential):
  POST /_fake/script    {"method", "path", "answers": [answer, ...]}: the next
                        requests to that exact method and path take these
                        answers in turn, before the route's own handler.
                        An answer is {"status", "body" (JSON, or text with
                        "text"), "headers": {...}, "delayMs", "close": true
                        (drop the connection after reading the request),
                        "through": true (after the delay the route's own handler
                        answers),
                        "events": [[name, data] or [name, data, pauseMs], ...]
                        (an event stream), "raw": text (the body bytes as
                        given, e.g. SSE pieces), "chunks": [[pauseMs, text]...]};
                        with "replace": true the answers left are dropped first
  GET  /_fake/requests  every request so far: {"method", "path", "query",
                        "headers" (lower-case names), "body" (JSON or null),
                        "bodyText" (for non-JSON bodies, base64), "size"}
  POST /_fake/config    merges keys into the service's settings (see CONFIG)
  GET  /_fake/state     the tasks, their files and the stored bundles
  POST /_fake/reset     forgets requests, scripts, tasks and bundles
  GET|POST /git/...     the baseline repositories through `git http-backend`,
                        for a request carrying "Authorization: Bearer <push
                        token>"
"""
import argparse
import base64
import glob
import importlib.util
import json
import http.server
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "git_http"))
from backend import answer_with_git  # noqa: E402

# Settings a test may change through /_fake/config.
CONFIG_DEFAULTS = {
    # Whether the baseline reply says the service keeps home bundles.
    "homeBundles": False,
    # The start answer's "runtime": {"ready": ...}; None leaves "runtime" out.
    "runtimeReady": True,
    # Whether the start answer carries a task token.
    "issueTaskToken": True,
    # Lifetime of issued task tokens.
    "tokenLifetimeMs": 3_600_000,
    # Echo "homeHash" in the start answer when the body had one.
    "echoHomeHash": True,
}


class Answer:
    def __init__(self, status=200, body=None, headers=None, text=None):
        self.status = status
        self.body = body
        self.text = text
        self.headers = dict(headers or {})


class Stream:
    """An event stream: (name, data, pause before in ms) each, then the end."""

    def __init__(self, events, status=200, raw=None, chunks=None):
        self.events = events
        self.status = status
        self.raw = raw
        self.chunks = chunks


class Request:
    def __init__(self, handler, body, params):
        url = urllib.parse.urlsplit(handler.path)
        self.method = handler.command
        self.path = url.path
        self.query = url.query
        self.headers = {k.lower(): v for k, v in handler.headers.items()}
        self.body = body
        self.params = params
        self.json = None
        if body:
            try:
                self.json = json.loads(body.decode("utf-8"))
            except (ValueError, UnicodeDecodeError):
                self.json = None

    def bearer(self):
        auth = self.headers.get("authorization", "")
        return auth[len("Bearer "):] if auth.startswith("Bearer ") else None


def error(status, text, **extra):
    body = {"error": text}
    body.update(extra)
    return Answer(status, body)


class Service:
    def __init__(self, key, vault, root):
        self.key = key
        self.vault = vault
        self.root = root
        self.lock = threading.RLock()
        self.routes = []
        self.scripts = {}
        self.requests = []
        self.config = dict(CONFIG_DEFAULTS)
        self.tasks = {}
        self.bundles = {}
        self.push_tokens = {}
        self.base = ""
        self.counter = 0
        # Called by /_fake/reset, for the state a route file keeps.
        self.reset_hooks = []

    # The table.
    def route(self, method, pattern, handler):
        compiled = re.compile(pattern + r"\Z")
        with self.lock:
            self.routes = [r for r in self.routes if not (r[0] == method and r[1].pattern == compiled.pattern)]
            self.routes.append((method, compiled, handler))

    def find(self, method, path):
        with self.lock:
            routes = list(self.routes)
        for m, pattern, handler in routes:
            if m != method:
                continue
            found = pattern.match(path)
            if found:
                return handler, found.groupdict()
        return None, None

    def next_id(self, prefix):
        with self.lock:
            self.counter += 1
            return "%s-%d" % (prefix, self.counter)

    # Credentials.
    def workspace_refusal(self, request):
        if request.bearer() != self.key:
            return error(401, "unauthorized")
        if self.vault is not None and request.headers.get("x-quorvel-vault") != self.vault:
            return error(401, "unauthorized")
        return None

    def task(self, task_id):
        with self.lock:
            return self.tasks.get(task_id)

    def task_refusal(self, request, task_id):
        task = self.task(task_id)
        if task is None:
            return error(404, "No such task")
        if request.bearer() != task.get("token"):
            return error(401, "unauthorized")
        return None

    def issue_token(self, task):
        token = self.next_id("tt-" + task["id"][:8])
        task["token"] = token
        return {"token": token, "expiresInMs": self.config["tokenLifetimeMs"]}

    def record(self, request):
        entry = {
            "method": request.method,
            "path": request.path,
            "query": request.query,
            "headers": request.headers,
            "body": request.json,
            "size": len(request.body),
        }
        if request.body and request.json is None:
            entry["bodyText"] = base64.b64encode(request.body).decode("ascii")
        with self.lock:
            self.requests.append(entry)

    def take_script(self, method, path):
        with self.lock:
            queue = self.scripts.get((method, path))
            if queue:
                return queue.pop(0)
        return None


def scripted_answer(spec):
    """A control-route answer spec as an Answer or a Stream."""
    if "events" in spec or "raw" in spec or "chunks" in spec:
        events = [(e[0], e[1], e[2] if len(e) > 2 else 0) for e in spec.get("events", [])]
        return Stream(events, spec.get("status", 200), spec.get("raw"), spec.get("chunks"))
    return Answer(spec.get("status", 200), spec.get("body"), spec.get("headers"), spec.get("text"))


def control_routes(service):
    def script(svc, request):
        spec = request.json or {}
        with svc.lock:
            key = (spec["method"], spec["path"])
            if spec.get("replace"):
                svc.scripts[key] = []
            svc.scripts.setdefault(key, []).extend(spec.get("answers", []))
        return Answer(200, {})

    def requests(svc, request):
        with svc.lock:
            return Answer(200, list(svc.requests))

    def config(svc, request):
        with svc.lock:
            svc.config.update(request.json or {})
            return Answer(200, svc.config)

    def state(svc, request):
        with svc.lock:
            tasks = {}
            for task_id, task in svc.tasks.items():
                shown = dict(task)
                shown["files"] = {p: base64.b64encode(d).decode("ascii") for p, d in task["files"].items()}
                tasks[task_id] = shown
            return Answer(200, {"tasks": tasks, "bundles": sorted(svc.bundles)})

    def reset(svc, request):
        with svc.lock:
            svc.requests.clear()
            svc.scripts.clear()
            svc.tasks.clear()
            svc.bundles.clear()
            svc.config = dict(CONFIG_DEFAULTS)
            for hook in svc.reset_hooks:
                hook(svc)
        return Answer(200, {})

    service.route("POST", r"/_fake/script", script)
    service.route("GET", r"/_fake/requests", requests)
    service.route("POST", r"/_fake/config", config)
    service.route("GET", r"/_fake/state", state)
    service.route("POST", r"/_fake/reset", reset)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    service = None

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def do_PUT(self):
        self.serve()

    def do_PATCH(self):
        self.serve()

    def do_DELETE(self):
        self.serve()

    def serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = urllib.parse.urlsplit(self.path).path
        if path.startswith("/git/"):
            self.serve_git(body)
            return
        svc = self.service
        request = Request(self, body, {})
        if not path.startswith("/_fake/"):
            svc.record(request)
        spec = svc.take_script(self.command, path)
        if spec is not None:
            if spec.get("delayMs"):
                time.sleep(spec["delayMs"] / 1000)
            if spec.get("close"):
                self.close_connection = True
                try:
                    self.connection.shutdown(2)
                except OSError:
                    pass
                return
            if not spec.get("through"):
                self.send(scripted_answer(spec))
                return
        handler, params = svc.find(self.command, path)
        if handler is None:
            self.send(error(404, "Not found."))
            return
        request.params = params
        try:
            answer = handler(svc, request)
        except Exception as exc:  # a fault of the fake is an answer, not a hang
            answer = error(500, "fake cloud service fault: %r" % (exc,))
        self.send(answer)

    def send(self, answer):
        if isinstance(answer, Stream):
            self.send_stream(answer)
            return
        if answer.text is not None:
            data = answer.text.encode("utf-8")
        elif answer.body is None:
            data = b""
        else:
            data = json.dumps(answer.body).encode("utf-8")
        self.send_response(answer.status)
        headers = {"Content-Type": "application/json"}
        headers.update(answer.headers)
        for name, value in headers.items():
            self.send_header(name, str(value))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_stream(self, stream):
        # Without a length: the body ends when the connection closes.
        self.close_connection = True
        self.send_response(stream.status)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            if stream.raw is not None:
                self.wfile.write(stream.raw.encode("utf-8"))
            for pause, text in stream.chunks or []:
                time.sleep(pause / 1000)
                self.wfile.write(text.encode("utf-8"))
                self.wfile.flush()
            for name, data, pause in stream.events:
                if pause:
                    time.sleep(pause / 1000)
                text = data if isinstance(data, str) else json.dumps(data)
                self.wfile.write(("event: %s\ndata: %s\n\n" % (name, text)).encode("utf-8"))
                self.wfile.flush()
        except OSError:
            pass

    def serve_git(self, body):
        svc = self.service
        url = urllib.parse.urlsplit(self.path)
        repo = url.path[len("/git/"):].split("/", 1)[0]
        with svc.lock:
            token = svc.push_tokens.get(repo)
        auth = self.headers.get("Authorization")
        if token is None or auth != "Bearer " + token:
            self.send_response(401)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        answer_with_git(self, os.path.join(svc.root, "git"), url.path[len("/git"):], body,
                        {"REMOTE_USER": "quorvel"})


def load_route_files(service):
    here = os.path.dirname(os.path.abspath(__file__))
    # Route files import this module as "server": the same module, not a copy.
    sys.modules.setdefault("server", sys.modules[__name__])
    sys.path.insert(0, here)
    modules = []
    for path in sorted(glob.glob(os.path.join(here, "routes_*.py"))):
        name = os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        module.register(service)
        modules.append(module)
    # Once every file registered: a file may wrap a route another one made.
    for module in modules:
        if hasattr(module, "finish"):
            module.finish(service)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--key", default="wk-fake-cloud")
    parser.add_argument("--vault", default=None)
    parser.add_argument("--root", default=None)
    parser.add_argument("--max-lifetime", type=float, default=3600)
    args = parser.parse_args()
    own_root = args.root is None
    root = args.root or tempfile.mkdtemp(prefix="fake-cloud-")
    os.makedirs(os.path.join(root, "git"), exist_ok=True)
    service = Service(args.key, args.vault, root)
    control_routes(service)
    load_route_files(service)
    Handler.service = service
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    service.base = "http://127.0.0.1:%d" % server.server_address[1]
    print("PORT", server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    done.wait(args.max_lifetime)
    server.shutdown()
    if own_root:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
