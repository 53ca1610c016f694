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
                      with 70,000 bytes, "hugedeny" 403 with 70,000 bytes,
                      "cutdeny" a 403 and "cut" a 200 whose bodies break off,
                      anything else 500
  GET /lookups        the workspace requests so far: [[path, key], ...]
  The device sign-in, the team and the hosted index (the script is set with
  POST /control, a JSON object merged into SCRIPT; see SCRIPT below):
  POST <prefix>/v1/connect        starts a sign-in: "start" picks the status
                                  (200 answers deviceCode, userCode, a
                                  verificationUrl on this host, expiresAt, interval)
  POST <prefix>/v1/connect/poll   answers the next word of "polls": "pending" 202,
                                  "approve" 200 with "key", "corpusId" and, when
                                  "pollRole" is set, that "role"; "nokey"
                                  200 with a blank key, "denied" 410, "expired" 404,
                                  "slow" 429, "fail" 503; "pending" once they run out
  GET  <prefix>/v1/organizations/<org>/members    the team (key "gone": 401,
                                  "org": 404 "Organization not found.")
  DELETE <prefix>/v1/organizations/<org>/devices/<id>   revokes that device
  GET  <prefix>/v1/vaults/<corpus>/repositories   the listing ("noindex" key: 404)
  POST <prefix>/v1/vaults/<corpus>/corpus/refresh 202, then 409 while "refreshing"
  POST <prefix>/v1/vaults/<corpus>/corpus/query   corpus_status: the index status;
                                  other operations echo the body and memory header
  POST <prefix>/v1/vaults/<corpus>/corpus/outcomes  echoes the body
                                  (both answer the next [status, body] of
                                  "corpusAnswers" first, when there is one; the
                                  index status the next of "statusAnswers"; a
                                  third member, bytes promised and never sent,
                                  cuts the body off)
  "start" may also be "garbage" (200, not JSON), "shortcode" (a 31-byte device
  code) or "elsewhere" (a sign-in page on another host)
  GET  /requests                  every such request: [method, path, key, body, memory]
Every request is answered with "Connection: keep-alive" and a length.
"""
import argparse
import json
import http.server
import sys
import threading
import time

import routes_memory


REVOCATIONS = []
LOOKUPS = []
REQUESTS = []
LOCK = threading.Lock()
SCRIPT = {
    "start": 200,
    "interval": 1,
    "expiresIn": 600,
    "polls": [],
    "key": "ok-device-key-1",
    "corpusId": "corpus1",
    "pollRole": None,
    "refreshing": False,
    "corpusAnswers": [],
    "statusAnswers": [],
    "start": 200,
    "team": {
        "organizationId": "org1", "role": "owner", "you": "u1", "canManage": True,
        "members": [
            {"id": "m1", "userId": "u1", "role": "owner", "name": "Ada Lovelace",
             "email": "ada@example.com",
             "devices": [{"id": "d1", "label": "ada-laptop", "client": "quorvel",
                          "lastUsedAt": None, "current": True},
                         {"id": "d2", "label": "old-desktop", "client": "quorvel",
                          "lastUsedAt": 1700000000000, "current": False}]},
            {"id": "m2", "userId": "u2", "role": "member", "name": "Grace Hopper",
             "email": "grace@example.com", "devices": []},
        ],
        "invitations": [{"id": "i1", "email": "linus@example.com", "role": "member",
                         "expiresAt": 1900000000}],
    },
    "repositories": [
        {"repository": "acme/api", "branch": "main", "status": "fresh", "indexedSha": "abc",
         "latestSha": "abc", "stale": False, "indexedAt": 1700000000, "files": 120, "chunks": 900,
         "error": None},
        {"repository": "acme/web", "branch": "main", "status": "stale", "indexedSha": "def",
         "latestSha": "fed", "stale": True, "indexedAt": 1690000000, "files": 80, "chunks": 400,
         "error": None},
    ],
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, missing=0):
        """`missing` bytes more are promised than sent, and the connection closes:
        a body cut off."""
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data) + missing))
        self.end_headers()
        self.wfile.write(data)
        if missing:
            self.close_connection = True

    def bearer(self):
        auth = self.headers.get("Authorization", "")
        return auth[len("Bearer "):] if auth.startswith("Bearer ") else ""

    def read_json(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        data = self.rfile.read(length) if length else b""
        try:
            return json.loads(data) if data else None
        except ValueError:
            return None

    def note(self, body):
        with LOCK:
            REQUESTS.append([self.command, self.path, self.bearer(), body,
                             self.headers.get("x-quorvel-memory")])

    def refused(self):
        word = self.bearer().split("-")[0]
        if word == "gone":
            self.answer(401, "")
            return True
        if word == "org":
            self.answer(404, '{"error":{"message":"Organization not found."}}')
            return True
        return False

    def do_POST(self):
        body = self.read_json()
        parts = self.path.strip("/").split("/")
        if self.path == "/control":
            with LOCK:
                SCRIPT.update(body or {})
            return self.answer(200, "{}")
        if routes_memory.handle(self, "POST", parts, body):
            return
        self.note(body)
        if parts[-2:] == ["v1", "connect"]:
            return self.start_sign_in()
        if parts[-3:] == ["v1", "connect", "poll"]:
            return self.poll()
        if len(parts) >= 5 and parts[-5:-3] == ["v1", "vaults"] and parts[-2] == "corpus":
            if self.refused():
                return
            return self.corpus(parts[-1], body)
        self.answer(404, '{"error":{"message":"Not found."}}')

    def start_sign_in(self):
        with LOCK:
            status, interval, expires = SCRIPT["start"], SCRIPT["interval"], SCRIPT["expiresIn"]
        if status == "garbage":
            return self.answer(200, "not json")
        if status == "shortcode":
            return self.answer(200, json.dumps({"deviceCode": "x" * 31, "userCode": "A",
                                                "verificationUrl": "http://x/"}))
        if status == "elsewhere":
            return self.answer(200, json.dumps({"deviceCode": "x" * 32, "userCode": "A",
                                                "verificationUrl": "https://evil.example/"}))
        if status != 200:
            return self.answer(status, "")
        host = self.headers.get("Host")
        self.answer(200, json.dumps({
            "deviceCode": "device-code-" + "x" * 32, "userCode": "WXYZ-1234",
            "verificationUrl": f"http://{host}/app/connect?code=WXYZ-1234",
            "expiresAt": int(time.time()) + expires, "interval": interval}))

    def poll(self):
        with LOCK:
            word = SCRIPT["polls"].pop(0) if SCRIPT["polls"] else "pending"
            key, corpus, role = SCRIPT["key"], SCRIPT["corpusId"], SCRIPT["pollRole"]
        if word == "approve":
            approved = {"key": key, "corpusId": corpus}
            if role is not None:
                approved["role"] = role
            return self.answer(200, json.dumps(approved))
        if word == "nokey":
            return self.answer(200, json.dumps({"key": "  ", "corpusId": corpus}))
        if word == "denied":
            return self.answer(410, '{"status":"denied"}')
        if word == "expired":
            return self.answer(404, "")
        if word == "slow":
            return self.answer(429, "")
        if word == "fail":
            return self.answer(503, "")
        self.answer(202, '{"status":"pending"}')

    def corpus(self, action, body):
        memory = self.headers.get("x-quorvel-memory")
        if action == "refresh":
            with LOCK:
                running = SCRIPT["refreshing"]
                SCRIPT["refreshing"] = True
                for repo in SCRIPT["repositories"]:
                    if body and body.get("repository") in (None, repo["repository"]):
                        repo["status"] = "refreshing"
            if running:
                return self.answer(409, "")
            return self.answer(202, "{}")
        if action == "query" and body and body.get("operation") == "corpus_status":
            with LOCK:
                repos = list(SCRIPT["repositories"])
                scripted = SCRIPT["statusAnswers"].pop(0) if SCRIPT["statusAnswers"] else None
            if scripted is not None:
                return self.answer(*scripted)
            return self.answer(200, json.dumps({
                "indexed": True, "embeddingVersion": "v3", "refreshedAt": 1700000000,
                "refresh": "refreshing" if SCRIPT["refreshing"] else "idle",
                "limits": {"repositories": 10}, "repositories": repos}))
        with LOCK:
            scripted = SCRIPT["corpusAnswers"].pop(0) if SCRIPT["corpusAnswers"] else None
        if scripted is not None:
            return self.answer(*scripted)
        self.answer(200, json.dumps({"echo": body, "memory": memory, "action": action}))

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        if routes_memory.handle(self, "GET", parts, None):
            return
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
        elif self.path == "/requests":
            with LOCK:
                self.answer(200, json.dumps(REQUESTS))
        elif len(parts) >= 4 and parts[-4:-2] == ["v1", "organizations"] and parts[-1] == "members":
            self.note(None)
            if not self.refused():
                with LOCK:
                    self.answer(200, json.dumps(SCRIPT["team"]))
        elif len(parts) >= 4 and parts[-4:-2] == ["v1", "vaults"] and parts[-1] == "repositories":
            self.note(None)
            if self.refused():
                return
            if self.bearer().split("-")[0] == "noindex":
                return self.answer(404, '{"error":{"message":"Not found."}}')
            with LOCK:
                self.answer(200, json.dumps({
                    "github": {"connected": True, "account": "acme", "installUrl": None},
                    "canManage": True, "limits": {"repositories": 10},
                    "repositories": SCRIPT["repositories"], "unavailable": False}))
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
        elif word == "hugedeny":
            return self.answer(403, '"' + "x" * 70000 + '"')
        elif word == "cutdeny":
            return self.answer(403, '{"error"', 100)
        elif word == "cut":
            return self.answer(200, json.dumps(answer)[:20], 100)
        elif word != "ok":
            return self.answer(500, "{}")
        self.answer(200, json.dumps(answer))

    def do_DELETE(self):
        auth = self.headers.get("Authorization", "")
        key = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        with LOCK:
            REVOCATIONS.append([self.path, key])
        parts = self.path.strip("/").split("/")
        if len(parts) >= 5 and parts[-5:-3] == ["v1", "organizations"] and parts[-2] == "devices":
            self.note(None)
            if self.refused():
                return
            with LOCK:
                for member in SCRIPT["team"]["members"]:
                    member["devices"] = [d for d in member["devices"] if d["id"] != parts[-1]]
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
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
