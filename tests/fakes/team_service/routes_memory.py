"""The hosted memory routes of the fake team service.

  GET  <prefix>/v1/vaults/<corpus>/memory        the snapshot: both scopes'
                                                 repositories with their MEMORY.md
  POST <prefix>/v1/vaults/<corpus>/memory/query  {"operation", "scope", "arguments"}:
       status (repositoryId, revision), list (files under "path"), read (404 when
       missing), search (files whose content holds "query"), write and append
       (409 "memory_conflict" with the current revision unless "revision" matches;
       a repeated mutationId is applied once), history
  POST /memory/control   merges a JSON object into MEMORY: "answers" is a list of
                         [status, body text] answered first, one per request;
                         "delayMs" delays every memory answer
  GET  /memory/requests  every memory request so far: [method, path, key, body]
A bearer key starting with "gone" is answered 401.
"""
import json
import threading
import time

LOCK = threading.Lock()
REQUESTS = []
MEMORY = {
    "answers": [],
    "delayMs": 0,
    "files": {"personal": {"MEMORY.md": "# Personal\n- prefers small commits\n"},
              "workspace": {"MEMORY.md": "# Workspace\n- main is protected\n"}},
    "revisions": {"personal": "p1", "workspace": "w1"},
    "mutations": {},
}


def _repository(scope):
    return "repo-" + scope


def _snapshot():
    return {"repositories": [
        {"scope": scope, "repositoryId": _repository(scope), "revision": MEMORY["revisions"][scope],
         "indexedRevision": MEMORY["revisions"][scope], "initialized": True,
         "content": MEMORY["files"][scope].get("MEMORY.md", "")}
        for scope in ("workspace", "personal")]}


def _query(body):
    operation = body.get("operation")
    scope = body.get("scope", "personal")
    if scope not in MEMORY["files"]:
        return 400, {"error": {"code": "bad_scope", "message": "no such scope"}}
    args = body.get("arguments") or {}
    files = MEMORY["files"][scope]
    revision = MEMORY["revisions"][scope]
    if operation == "status":
        return 200, {"scope": scope, "repositoryId": _repository(scope), "revision": revision,
                     "files": len(files)}
    if operation == "list":
        prefix = args.get("path", "")
        listed = [{"path": p, "bytes": len(c.encode())} for p, c in sorted(files.items())
                  if not prefix or p == prefix or p.startswith(prefix + "/")]
        return 200, {"files": listed, "revision": revision}
    if operation == "read":
        path = args.get("path", "MEMORY.md")
        if path not in files:
            return 404, {"error": {"code": "not_found", "message": "service text"}}
        return 200, {"path": path, "content": files[path], "revision": revision}
    if operation == "search":
        query = args.get("query", "")
        hits = [{"path": p, "excerpt": c[:200]} for p, c in sorted(files.items()) if query in c]
        return 200, {"results": hits[: args.get("limit", 10)], "revision": revision}
    if operation in ("write", "append"):
        mutation = args.get("mutationId")
        done = MEMORY["mutations"].get(mutation)
        if done is not None:
            if done[0] != args.get("path"):
                return 409, {"error": {"code": "mutation_conflict"}, "revision": revision}
            return 200, done[1]
        if args.get("revision") != revision:
            return 409, {"error": {"code": "stale"}, "revision": revision}
        path = args["path"]
        if operation == "append":
            files[path] = files.get(path, "") + args["content"]
        else:
            files[path] = args["content"]
        number = int(revision[1:]) + 1
        MEMORY["revisions"][scope] = revision[0] + str(number)
        answer = {"path": path, "revision": MEMORY["revisions"][scope], "source": args.get("source")}
        MEMORY["mutations"][mutation] = (path, answer)
        return 200, answer
    if operation == "history":
        return 200, {"entries": [{"revision": revision}]}
    return 400, {"error": {"code": "bad_operation", "message": "unknown"}}


def handle(handler, method, parts, body):
    """Answers a memory route and returns True, or returns False."""
    if method == "POST" and parts == ["memory", "control"]:
        with LOCK:
            MEMORY.update(body or {})
        handler.answer(200, "{}")
        return True
    if method == "GET" and parts == ["memory", "requests"]:
        with LOCK:
            handler.answer(200, json.dumps(REQUESTS))
        return True
    at_snapshot = method == "GET" and len(parts) >= 4 and parts[-4:-2] == ["v1", "vaults"] \
        and parts[-1] == "memory"
    at_query = method == "POST" and len(parts) >= 5 and parts[-5:-3] == ["v1", "vaults"] \
        and parts[-2:] == ["memory", "query"]
    if not (at_snapshot or at_query):
        return False
    with LOCK:
        REQUESTS.append([method, handler.path, handler.bearer(), body])
        delay = MEMORY["delayMs"]
        scripted = MEMORY["answers"].pop(0) if MEMORY["answers"] else None
    if delay:
        time.sleep(delay / 1000)
    if scripted is not None:
        handler.answer(*scripted)
        return True
    if handler.bearer().startswith("gone"):
        handler.answer(401, "")
        return True
    with LOCK:
        status, answer = (200, _snapshot()) if at_snapshot else _query(body or {})
    handler.answer(status, json.dumps(answer))
    return True
