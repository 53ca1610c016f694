#!/usr/bin/env python3
"""A scripted model provider on loopback, speaking the OpenAI-compatible chat API.

Tests point an agent's custom provider at it and decide, reply by reply, what the
"model" answers: streamed text, reasoning, tool calls, HTTP errors, errors in the
middle of a stream, stalls and dropped connections. Every request is recorded so a
test can check what the agent sent (for example that a tool result came back).

Usage: server.py [--script FILE] [--parent-pid PID] [--max-lifetime SECONDS]
                 [--exit-on-stdin-eof]

It binds 127.0.0.1 on a free port and prints "PORT <n>" as its first line on
stdout. It stops by itself when its parent process goes away, after the maximum
lifetime, and with --exit-on-stdin-eof when its standard input reaches end of file
(so a parent holding a pipe to it stops it by dying or closing the pipe).

Endpoints:
  POST /v1/chat/completions   takes the next scripted reply (streaming or not)
  GET  /v1/models             lists the script's model ids
  POST /_control/script       {"replies": [...], "append": false, "models": [...]}
  GET  /_control/script       what is left of the queue
  GET  /_control/requests     every request received, oldest first
  POST /_control/release      {"name": "x"} ends the stalls waiting on that name;
                              without a name, ends every stall (a released name
                              stays open, so give each stall its own name)
  POST /_control/shutdown     stops the server

A request whose last user message asks for a session title (it begins with
"Write a title for a coding-agent session", as the application's title run
does) is answered without taking a reply from the queue, so a new session's
title run never takes the session's own answer. The answer is "Titled"
followed by the first five words of the prompt between the <prompt> tags,
without the punctuation that ends them ("Titled Fix the login redirect"), or
"Untitled" when nothing is there: a test can tell the generated title from
the one the prompt gave the session and still find the session by its words.

A script is a list of replies, or {"replies": [...], "models": [...]}; each chat
request takes the next reply, and a request that finds the queue empty gets an
HTTP 500 whose message says so. A reply is an object with any of:
  "reasoning": text        streamed first, in the delta field "reasoningField"
                           ("reasoning_content" by default; pi also reads
                           "reasoning" and "reasoning_text")
  "text": text             streamed as content deltas
  "toolCalls": [{"id", "name", "arguments": object or JSON text}]
                           streamed as tool_calls deltas, the arguments in fragments
  "chunks": n              pieces per streamed text (default 3)
  "chunkDelayMs": n        pause between streamed events
  "finishReason": text     default "tool_calls" with tool calls, else "stop"
  "usage": {"prompt_tokens", "completion_tokens"}
  "httpError": {"status", "message", "type", "code", "headers"}
                           answer with that status and an OpenAI error body
  "streamError": {"message", "type", "code"}
                           after the content, an error event instead of the finish
  "disconnect": true       after the content, drop the connection
  "stall": {"seconds", "release", "afterChunks", "beforeHeaders"}
                           hold the reply until released by name or for seconds
                           (default 300); in a stream after "afterChunks" events
                           (default 0), or before the headers
Standard library only.
"""

import argparse
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_MODEL = "mock-model"
DEFAULT_CHUNKS = 3
DEFAULT_MAX_LIFETIME_S = 600.0
# Long enough for any test, short enough that a forgotten stall ends on its own.
DEFAULT_STALL_S = 300.0
# How much of an unpaced stream is written at once.
UNPACED_BLOCK_BYTES = 16384


class ScriptError(Exception):
    """A script that the server cannot play; reported to whoever posted it."""


def split_text(text, pieces):
    """Splits text into at most `pieces` non-empty parts of nearly equal size."""
    if not text:
        return []
    pieces = max(1, min(pieces, len(text)))
    size, extra = divmod(len(text), pieces)
    parts, start = [], 0
    for index in range(pieces):
        end = start + size + (1 if index < extra else 0)
        parts.append(text[start:end])
        start = end
    return parts


def validate_reply(reply, position):
    if not isinstance(reply, dict):
        raise ScriptError(f"reply {position} is not an object")
    known = {
        "text", "reasoning", "reasoningField", "toolCalls", "finishReason", "chunks",
        "chunkDelayMs", "usage", "httpError", "streamError", "stall", "disconnect", "model",
    }
    unknown = sorted(set(reply) - known)
    if unknown:
        raise ScriptError(f"reply {position} has unknown keys {unknown}")
    for call in reply.get("toolCalls", []):
        if not isinstance(call, dict) or not isinstance(call.get("name"), str):
            raise ScriptError(f"reply {position} has a tool call without a name")
    error = reply.get("httpError")
    if error is not None and not isinstance(error.get("status"), int):
        raise ScriptError(f"reply {position} has an httpError without an integer status")


def parse_script(value):
    """Accepts a bare list of replies or {"replies": [...], "models": [...], "append": bool}."""
    if isinstance(value, list):
        value = {"replies": value}
    if not isinstance(value, dict) or not isinstance(value.get("replies", []), list):
        raise ScriptError("a script is a list of replies or an object with a \"replies\" list")
    replies = value.get("replies", [])
    for position, reply in enumerate(replies):
        validate_reply(reply, position)
    models = value.get("models")
    if models is not None and not all(isinstance(m, str) for m in models):
        raise ScriptError("\"models\" is a list of model ids")
    return replies, models, bool(value.get("append", False))


TITLE_PROMPT = "Write a title for a coding-agent session"
TITLE_WORDS = 5


def last_user_text(body):
    """The text of the request's last user message, or None."""
    messages = body.get("messages")
    if not isinstance(messages, list):
        return None
    users = [m for m in messages if isinstance(m, dict) and m.get("role") == "user"]
    if not users:
        return None
    content = users[-1].get("content")
    if isinstance(content, list):
        content = "".join(part.get("text", "") for part in content if isinstance(part, dict))
    return content if isinstance(content, str) else None


def asks_for_title(body):
    """Whether the request's last user message is the application's title prompt."""
    text = last_user_text(body)
    return text is not None and text.startswith(TITLE_PROMPT)


def title_reply(body):
    """The title for the prompt quoted in a title request (see the module's text)."""
    text = last_user_text(body) or ""
    start = text.rfind("<prompt>")
    end = text.rfind("</prompt>")
    quoted = text[start + len("<prompt>"):end] if 0 <= start < end else ""
    words = [word.strip(".,;:!?") for word in quoted.split()[:TITLE_WORDS]]
    words = [word for word in words if word]
    return "Titled " + " ".join(words) if words else "Untitled"


class State:
    """The reply queue, the request log and the stall gates; shared by all handler threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.replies = []
        self.models = [DEFAULT_MODEL]
        self.requests = []
        self.gates = {}
        self.closing = threading.Event()
        self.counter = 0

    def load(self, script):
        replies, models, append = parse_script(script)
        with self.lock:
            self.replies = (self.replies if append else []) + replies
            if models is not None:
                self.models = models

    def record(self, entry):
        with self.lock:
            entry["index"] = len(self.requests)
            self.requests.append(entry)

    def next_reply(self):
        with self.lock:
            return self.replies.pop(0) if self.replies else None

    def next_id(self):
        with self.lock:
            self.counter += 1
            return self.counter

    def gate(self, name):
        with self.lock:
            return self.gates.setdefault(name, threading.Event())

    def release(self, name):
        with self.lock:
            gates = [self.gates.setdefault(name, threading.Event())] if name else list(self.gates.values())
        for gate in gates:
            gate.set()
        return len(gates)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "MockModelServer/1"

    # -- plumbing --------------------------------------------------------------

    @property
    def state(self):
        return self.server.state

    def log_message(self, fmt, *args):
        sys.stderr.write("[model-server] " + (fmt % args) + "\n")

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send_json(self, status, value, extra_headers=None):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for key, header_value in (extra_headers or {}).items():
            self.send_header(key, str(header_value))
        self.end_headers()
        self.wfile.write(body)

    def send_error_body(self, status, message, error_type="invalid_request_error", code=None):
        self.send_json(status, {"error": {"message": message, "type": error_type, "code": code}})

    def write_chunk(self, data):
        self.wfile.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
        self.wfile.flush()

    def write_event(self, payload):
        self.write_chunk(sse_event(payload))

    # -- routes ----------------------------------------------------------------

    def do_GET(self):
        if self.path == "/v1/models":
            with self.state.lock:
                models = list(self.state.models)
            self.send_json(200, {"object": "list", "data": [
                {"id": m, "object": "model", "created": 0, "owned_by": "mock"} for m in models]})
        elif self.path == "/_control/requests":
            with self.state.lock:
                requests = list(self.state.requests)
            self.send_json(200, requests)
        elif self.path == "/_control/script":
            with self.state.lock:
                self.send_json(200, {"replies": list(self.state.replies), "models": list(self.state.models)})
        else:
            self.send_error_body(404, f"no route GET {self.path}")

    def do_POST(self):
        raw = self.read_body()
        if self.path.startswith("/_control/"):
            self.control(raw)
            return
        text = raw.decode("utf-8", errors="replace")
        try:
            body = json.loads(text) if text else None
        except json.JSONDecodeError:
            body = None
        self.state.record({
            "method": "POST",
            "path": self.path,
            "headers": {key.lower(): value for key, value in self.headers.items()},
            "body": body if body is not None else text,
            "time": time.time(),
        })
        # A team gateway's base address ends in "/v1/models".
        if self.path not in ("/v1/chat/completions", "/chat/completions",
                             "/v1/models/chat/completions"):
            self.send_error_body(404, f"no route POST {self.path}")
            return
        if not isinstance(body, dict):
            self.send_error_body(400, "the request body is not a JSON object")
            return
        reply = {"text": title_reply(body)} if asks_for_title(body) else self.state.next_reply()
        if reply is None:
            self.send_error_body(500, "mock model server: no scripted reply left for this request",
                                 "server_error", "script_exhausted")
            return
        try:
            self.play(reply, body)
        except (BrokenPipeError, ConnectionResetError):
            # The client gave up (an abort during a stall, say); nothing is left to answer.
            self.close_connection = True

    def control(self, raw):
        try:
            value = json.loads(raw or b"{}")
        except json.JSONDecodeError as error:
            self.send_error_body(400, f"control body is not JSON: {error}")
            return
        if self.path == "/_control/script":
            try:
                self.state.load(value)
            except ScriptError as error:
                self.send_error_body(400, str(error))
                return
            self.send_json(200, {"ok": True})
        elif self.path == "/_control/release":
            released = self.state.release(value.get("name") if isinstance(value, dict) else None)
            self.send_json(200, {"ok": True, "released": released})
        elif self.path == "/_control/shutdown":
            self.send_json(200, {"ok": True})
            self.state.closing.set()
        else:
            self.send_error_body(404, f"no control {self.path}")

    # -- replies ---------------------------------------------------------------

    def play(self, reply, request):
        error = reply.get("httpError")
        if error is not None:
            self.send_json(
                error["status"],
                {"error": {"message": error.get("message", "mock error"),
                           "type": error.get("type", "server_error"),
                           "code": error.get("code")}},
                error.get("headers"))
            return
        model = reply.get("model") or request.get("model") or DEFAULT_MODEL
        if request.get("stream"):
            self.stream_reply(reply, request, model)
        else:
            self.whole_reply(reply, model)

    def stall(self, reply):
        stall = reply.get("stall")
        if stall is None:
            return
        seconds = float(stall.get("seconds", DEFAULT_STALL_S))
        self.state.gate(stall.get("release", "")).wait(seconds)

    def whole_reply(self, reply, model):
        self.stall(reply)
        message = {"role": "assistant", "content": reply.get("text")}
        if reply.get("reasoning"):
            message[reply.get("reasoningField", "reasoning_content")] = reply["reasoning"]
        calls = reply.get("toolCalls", [])
        if calls:
            message["tool_calls"] = [
                {"id": call.get("id") or f"call_{index}", "type": "function",
                 "function": {"name": call["name"], "arguments": arguments_text(call)}}
                for index, call in enumerate(calls)]
        self.send_json(200, {
            "id": f"chatcmpl-mock-{self.state.next_id()}",
            "object": "chat.completion",
            "created": int(time.time()),
            "model": model,
            "choices": [{"index": 0, "message": message, "finish_reason": finish_reason(reply)}],
            "usage": usage(reply),
        })

    def stream_reply(self, reply, request, model):
        stall = reply.get("stall") or {}
        if stall.get("beforeHeaders"):
            self.stall(reply)
            stall = {}
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        completion_id = f"chatcmpl-mock-{self.state.next_id()}"
        created = int(time.time())
        delay = float(reply.get("chunkDelayMs", 0)) / 1000.0
        stall_after = int(stall.get("afterChunks", 0))

        def chunk(delta, finish=None, extra=None):
            payload = {
                "id": completion_id, "object": "chat.completion.chunk", "created": created,
                "model": model,
                "choices": [{"index": 0, "delta": delta, "finish_reason": finish}],
            }
            payload.update(extra or {})
            return payload

        events = [chunk({"role": "assistant", "content": ""})]
        pieces = int(reply.get("chunks", DEFAULT_CHUNKS))
        field = reply.get("reasoningField", "reasoning_content")
        events += [chunk({field: part}) for part in split_text(reply.get("reasoning", ""), pieces)]
        events += [chunk({"content": part}) for part in split_text(reply.get("text", ""), pieces)]
        for index, call in enumerate(reply.get("toolCalls", [])):
            fragments = split_text(arguments_text(call), pieces) or [""]
            events.append(chunk({"tool_calls": [{
                "index": index, "id": call.get("id") or f"call_{index}", "type": "function",
                "function": {"name": call["name"], "arguments": fragments[0]}}]}))
            events += [chunk({"tool_calls": [{"index": index, "function": {"arguments": part}}]})
                       for part in fragments[1:]]

        # Unpaced, the events go out in blocks: one write each would make this
        # server, not the client, the slower side of a long stream.
        block, block_size = [], 0
        for position, event in enumerate(events):
            if stall and position == stall_after:
                self.stall(reply)
            if delay or stall:
                self.write_event(event)
                if delay:
                    time.sleep(delay)
                continue
            data = sse_event(event)
            block.append(data)
            block_size += len(data)
            if block_size >= UNPACED_BLOCK_BYTES:
                self.write_chunk(b"".join(block))
                block, block_size = [], 0
        if block:
            self.write_chunk(b"".join(block))
        if stall and stall_after >= len(events):
            self.stall(reply)
        if reply.get("disconnect"):
            # Drop the connection without the closing chunk: the client sees a cut stream.
            self.close_connection = True
            self.connection.shutdown(2)
            return
        stream_error = reply.get("streamError")
        if stream_error is not None:
            self.write_event({"error": {"message": stream_error.get("message", "mock stream error"),
                                        "type": stream_error.get("type", "server_error"),
                                        "code": stream_error.get("code")}})
        else:
            self.write_event(chunk({}, finish_reason(reply)))
            if (request.get("stream_options") or {}).get("include_usage"):
                self.write_event(chunk({}, None, {"usage": usage(reply), "choices": []}))
            self.write_event("[DONE]")
        self.write_chunk(b"")


def sse_event(payload):
    text = payload if isinstance(payload, str) else json.dumps(payload)
    return f"data: {text}\n\n".encode()


def arguments_text(call):
    arguments = call.get("arguments", {})
    return arguments if isinstance(arguments, str) else json.dumps(arguments)


def finish_reason(reply):
    if "finishReason" in reply:
        return reply["finishReason"]
    return "tool_calls" if reply.get("toolCalls") else "stop"


def usage(reply):
    given = reply.get("usage") or {}
    prompt = int(given.get("prompt_tokens", 10))
    completion = int(given.get("completion_tokens", 5))
    return {"prompt_tokens": prompt, "completion_tokens": completion,
            "total_tokens": prompt + completion}


def watch_parent(parent_pid, closing):
    """Stops the server once the parent is gone (re-parented or no longer alive)."""
    while not closing.wait(0.2):
        if os.getppid() != parent_pid:
            closing.set()
            return
        try:
            os.kill(parent_pid, 0)
        except ProcessLookupError:
            closing.set()
            return
        except PermissionError:
            pass


def watch_stdin(closing):
    try:
        while sys.stdin.buffer.read(4096):
            pass
    except (OSError, ValueError):
        pass
    closing.set()


def main(argv=None):
    parser = argparse.ArgumentParser(description="Scripted OpenAI-compatible model server on loopback")
    parser.add_argument("--script", help="JSON file with the replies to play")
    parser.add_argument("--parent-pid", type=int, default=os.getppid(),
                        help="stop when this process goes away (default: the parent)")
    parser.add_argument("--max-lifetime", type=float, default=DEFAULT_MAX_LIFETIME_S,
                        help="stop after this many seconds whatever happens")
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="stop when standard input reaches end of file")
    args = parser.parse_args(argv)

    state = State()
    if args.script:
        try:
            with open(args.script, encoding="utf-8") as handle:
                state.load(json.load(handle))
        except (OSError, ValueError, ScriptError) as error:
            print(f"[model-server] cannot load script {args.script}: {error}", file=sys.stderr)
            return 2

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.state = state
    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=watch_parent, args=(args.parent_pid, state.closing), daemon=True).start()
    if args.exit_on_stdin_eof:
        threading.Thread(target=watch_stdin, args=(state.closing,), daemon=True).start()

    print(f"PORT {server.server_address[1]}", flush=True)
    state.closing.wait(args.max_lifetime)
    server.socket.close()
    sys.stdout.flush()
    sys.stderr.flush()
    # Handler threads may still sit in a stall or on a slow client; do not wait for them.
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
