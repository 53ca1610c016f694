#!/usr/bin/env python3
"""A fake team service on 127.0.0.1 for the team-service client's tests.

It prints "PORT <n>" once listening and stops when its standard input closes
(or after --max-lifetime seconds). Routes:
  GET /body/<n>       200 with a JSON string body of exactly n bytes
  GET /raw/<status>   <status> with the request's "X-Body" header as the body
  GET /slow/<ms>      200 "{}" after sleeping <ms> milliseconds
  DELETE <prefix>/v1/connect/device
                      revokes the bearer key; the key's first word (up to "-")
                      picks the answer: "ok" 204, "gone" 401, "vault" 404
                      "Vault not found.", "route" 404 "Not found.", "big" 404
                      with a 20,000-byte body, anything else 500
  GET /revocations    the DELETE requests so far: [[path, key], ...]
  GET <prefix>/v1/vaults/<corpus>/workspace
                      the workspace of the corpus for the bearer key; its first
                      word picks the answer: "ok" a full answer with role
                      " Owner ", "slow" the same after 0.5 s, "norole" without
                      a role, "array" [1], "numorg" a numeric organizationId,
                      "noname" without workspaceName and corpusName, "case" the
                      corpus id upper-cased, "plainmgmt" an http management
                      URL on a public host, "localmgmt" one on localhost,
                      "relmgmt" a relative one, "usermgmt" one with a user,
                      "gone" 401, "vault" / "org" 404 naming the missing vault
                      or organisation, "route" 404 "Not found.", "huge" 200
                      with 70,000 bytes, anything else 500
  GET /lookups        the workspace requests so far: [[path, key], ...]
Every request is answered with "Connection: keep-alive" and a length.
"""
import argparse
import json
import http.server
import sys
import threading
import time


REVOCATIONS = []
LOOKUPS = []
LOCK = threading.Lock()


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
        elif self.path == "/revocations":
            with LOCK:
                self.answer(200, json.dumps(REVOCATIONS))
        elif self.path == "/lookups":
            with LOCK:
                self.answer(200, json.dumps(LOOKUPS))
        elif len(parts) >= 4 and parts[-4:-2] == ["v1", "vaults"] and parts[-1] == "workspace":
            self.workspace(parts[-2])
        elif len(parts) == 2 and parts[0] == "slow":
            time.sleep(int(parts[1]) / 1000)
            self.answer(200, "{}")
        else:
            self.answer(404, '{"error":{"message":"Not found."}}')

    def workspace(self, corpus):
        auth = self.headers.get("Authorization", "")
        key = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        with LOCK:
            LOOKUPS.append([self.path, key])
        word = key.split("-")[0]
        answer = {"organizationId": "org1", "workspaceName": "Acme", "corpusName": "Main",
                  "managementUrl": "https://m.example/w?x#y", "corpusId": corpus,
                  "role": " Owner ", "extra": [1, 2]}
        if word == "slow":
            time.sleep(0.5)
        elif word == "norole":
            del answer["role"]
        elif word == "array":
            answer = [1]
        elif word == "numorg":
            answer["organizationId"] = 7
        elif word == "noname":
            del answer["workspaceName"], answer["corpusName"]
        elif word == "case":
            answer["corpusId"] = corpus.upper()
        elif word == "plainmgmt":
            answer["managementUrl"] = "http://m.example/w"
        elif word == "localmgmt":
            answer["managementUrl"] = "http://localhost:8080/w"
        elif word == "relmgmt":
            answer["managementUrl"] = "/w"
        elif word == "usermgmt":
            answer["managementUrl"] = "https://u@m.example/w"
        elif word == "gone":
            return self.answer(401, "")
        elif word == "vault":
            return self.answer(404, '{"error":{"message":" Vault not found. "}}')
        elif word == "org":
            return self.answer(404, '{"error":{"message":"Organization not found."}}')
        elif word == "route":
            return self.answer(404, '{"error":{"message":"Not found."}}')
        elif word == "huge":
            return self.answer(200, '"' + "x" * 70000 + '"')
        elif word != "ok":
            return self.answer(500, "{}")
        self.answer(200, json.dumps(answer))

    def do_DELETE(self):
        auth = self.headers.get("Authorization", "")
        key = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        with LOCK:
            REVOCATIONS.append([self.path, key])
        if not self.path.endswith("/v1/connect/device"):
            self.answer(404, '{"error":{"message":"Not found."}}')
            return
        word = key.split("-")[0]
        if word == "ok":
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif word == "gone":
            self.answer(401, '{"error":{"message":"Unauthorized."}}')
        elif word == "vault":
            self.answer(404, '{"error":{"message":" Vault not found. "}}')
        elif word == "route":
            self.answer(404, '{"error":{"message":"Not found."}}')
        elif word == "big":
            self.answer(404, '{"error":{"message":"Vault not found.","pad":"' + "x" * 20000 + '"}}')
        else:
            self.answer(500, '{"error":{"message":"Broken."}}')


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
