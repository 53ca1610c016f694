#!/usr/bin/env python3
"""A stand-in for a CocoIndex MCP server on standard input and output.

Its first argument picks its manner: "normal" answers initialize and one tool
call (after a log line and a notification), echoing the tool's name, its
arguments and the environment's variable names; "error-init" answers
initialize with an error; "exit-after-init" leaves after initialize;
"is-error" answers the tool call with isError true; "silent" never answers;
"ignore-close" answers and then keeps running after its input closes.
"""
import json
import os
import sys
import time

mode = sys.argv[1] if len(sys.argv) > 1 else "normal"


def started_with():
    # The environment as the process was started, before Python's own
    # locale coercion added to it.
    with open("/proc/self/environ", "rb") as f:
        return sorted(entry.split(b"=", 1)[0].decode() for entry in f.read().split(b"\0") if entry)


def send(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


for line in sys.stdin:
    message = json.loads(line)
    if mode == "silent":
        continue
    if message.get("method") == "initialize":
        if mode == "error-init":
            send({"jsonrpc": "2.0", "id": 1, "error": {"code": -1, "message": "bad version"}})
            continue
        print("starting the index", flush=True)
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {}})
        send({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2024-11-05"}})
        if mode == "exit-after-init":
            sys.exit(0)
    elif message.get("method") == "tools/call":
        params = message["params"]
        if mode == "is-error":
            send({"jsonrpc": "2.0", "id": 2,
                  "result": {"isError": True, "content": [{"type": "text", "text": "no index"}]}})
        else:
            send({"jsonrpc": "2.0", "id": 2, "result": {
                "content": [{"type": "text", "text": "found"}],
                "tool": params["name"], "arguments": params["arguments"],
                "env": started_with(), "cwd": os.getcwd()}})
        if mode == "ignore-close":
            time.sleep(30)
