#!/usr/bin/env python3
"""A fake team service on 127.0.0.1 for the team-service client's tests.

It prints "PORT <n>" once listening and stops when its standard input closes
(or after --max-lifetime seconds). Routes:
  GET /body/<n>       200 with a JSON string body of exactly n bytes
  GET /raw/<status>   <status> with the request's "X-Body" header as the body
  GET /slow/<ms>      200 "{}" after sleeping <ms> milliseconds
Every request is answered with "Connection: keep-alive" and a length.
"""
import argparse
import http.server
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        if len(parts) == 2 and parts[0] == "body":
            size = int(parts[1])
            self.answer(200, '"' + "x" * (size - 2) + '"')
        elif len(parts) == 2 and parts[0] == "raw":
            self.answer(int(parts[1]), self.headers.get("X-Body", ""))
        elif len(parts) == 2 and parts[0] == "slow":
            time.sleep(int(parts[1]) / 1000)
            self.answer(200, "{}")
        else:
            self.answer(404, '{"error":{"message":"Not found."}}')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--max-lifetime", type=float, default=300)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    stop.wait(args.max_lifetime)
    server.shutdown()


if __name__ == "__main__":
    main()
