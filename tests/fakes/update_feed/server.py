#!/usr/bin/env python3
"""A fake update feed on 127.0.0.1 over HTTPS, standard library only.

Usage: server.py --dir DIR [--max-lifetime S]

At start it makes a certificate authority and a certificate for 127.0.0.1
with `openssl`, writing the authority to DIR/ca.pem, then prints "PORT <n>"
once listening; it stops when its standard input closes (or after
--max-lifetime seconds).

Every request reads DIR/routes.json afresh: an object from a path (query
left out) to its answer:
  {"status": 200, "file": path | "body": text | "json": value,
   "headers": {...}, "noLength": true (no Content-Length),
   "chunk": bytes per write (default 16384), "chunkDelayMs": pause between
   writes, "stallAfter": bytes (then nothing more until the client gives up),
   "holdAfter": bytes with "holdUntil": a file name in DIR (the rest is sent
   once that file exists), "cutAfter": bytes (then the connection closes,
   the body cut off)}
A path not in the table answers 404. Requests are appended to
DIR/requests.jsonl as {"path", "headers"}.
"""
import argparse
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time


def make_certificates(folder):
    ca_key = os.path.join(folder, "ca.key")
    ca_pem = os.path.join(folder, "ca.pem")
    key = os.path.join(folder, "server.key")
    csr = os.path.join(folder, "server.csr")
    pem = os.path.join(folder, "server.pem")
    ext = os.path.join(folder, "server.ext")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
                    "-out", ca_pem, "-days", "2", "-subj", "/CN=Update feed test authority"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                    "-subj", "/CN=127.0.0.1"], **quiet)
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
                    "-CAcreateserial", "-out", pem, "-days", "2", "-extfile", ext], **quiet)
    return pem, key


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    folder = "."

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        with open(os.path.join(self.folder, "requests.jsonl"), "a") as log:
            log.write(json.dumps({"path": self.path, "headers": dict(self.headers)}) + "\n")
        try:
            with open(os.path.join(self.folder, "routes.json")) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        answer = routes.get(path)
        if answer is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "file" in answer:
            with open(answer["file"], "rb") as f:
                body = f.read()
        elif "json" in answer:
            body = json.dumps(answer["json"]).encode()
        else:
            body = answer.get("body", "").encode()
        self.send_response(answer.get("status", 200))
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        if not answer.get("noLength"):
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        chunk = answer.get("chunk", 16384)
        delay = answer.get("chunkDelayMs", 0) / 1000
        stall = answer.get("stallAfter")
        hold = answer.get("holdAfter")
        cut = answer.get("cutAfter")
        release = os.path.join(self.folder, answer.get("holdUntil", "release"))
        sent = 0
        try:
            while sent < len(body):
                if stall is not None and sent >= stall:
                    time.sleep(3600)
                if cut is not None and sent >= cut:
                    break
                while hold is not None and sent >= hold and not os.path.exists(release):
                    time.sleep(0.02)
                piece = body[sent:sent + (chunk if cut is None else min(chunk, cut - sent))]
                self.wfile.write(piece)
                self.wfile.flush()
                sent += len(piece)
                if delay:
                    time.sleep(delay)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
        self.close_connection = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--max-lifetime", type=float, default=600)
    args = parser.parse_args()
    Handler.folder = args.dir
    pem, key = make_certificates(args.dir)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    deadline = time.monotonic() + args.max_lifetime

    def wait_for_input_end():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=wait_for_input_end, daemon=True).start()
    while time.monotonic() < deadline:
        time.sleep(0.5)
    os._exit(0)


if __name__ == "__main__":
    main()
