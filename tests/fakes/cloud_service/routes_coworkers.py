"""Coworkers on the fake service: the records, their tasks, lent sign-ins,
hand-offs, webhook addresses, secrets (stored, never sent back), approvals,
open items, routines and the activity feed.

The health reply says "coworkers": N only once a test sets the setting
"coworkers" through /_fake/config (the sandbox tests read the plain reply).

Control routes (no credential):
  POST /_fake/coworkers   merges {"coworkers": [record...], "tasks": {id: [task...]},
                          "handoff": {id: handoff or null}, "approvals": {id: [...]},
                          "items": {id: [...]}, "activity": {id: [...]}} into the state
  GET  /_fake/coworkers   the whole state, secret values included
"""
import copy
import secrets as tokens
import time
import urllib.parse

from server import Answer, error

RULES = {"editFiles": "ask", "runCommands": "ask", "readWeb": "allow", "driveBrowser": "ask",
         "useApps": "ask", "messageCoworkers": "ask", "scheduleRoutines": "ask", "startTasks": "ask"}
CHECK_IN = {"enabled": False, "everyHours": 4, "quietStart": None, "quietEnd": None,
            "timezone": "UTC", "maxPerDay": 3}


def now_ms():
    return int(time.time() * 1000)


def empty_state():
    return {"coworkers": {}, "tasks": {}, "handoff": {}, "secrets": {}, "approvals": {},
            "items": {}, "routines": {}, "activity": {}, "leases": {}, "webhooks": {}}


def state_of(service):
    if not hasattr(service, "coworker_state"):
        service.coworker_state = empty_state()
    return service.coworker_state


def guarded(handler, needs_coworker=True):
    def serve(service, request):
        refused = service.workspace_refusal(request)
        if refused:
            return refused
        with service.lock:
            state = state_of(service)
            if needs_coworker and request.params.get("id") not in state["coworkers"]:
                return error(404, "No such coworker")
            return handler(service, state, request)
    return serve


def body_of(request):
    return request.json if isinstance(request.json, dict) else {}


def add_activity(state, cid, kind, title, detail=None, **extra):
    feed = state["activity"].setdefault(cid, [])
    item = {"seq": len(feed) + 1, "at": now_ms(), "kind": kind, "title": title, "detail": detail}
    item.update(extra)
    feed.append(item)
    return item


def list_coworkers(service, state, request):
    project = urllib.parse.parse_qs(request.query).get("project", [None])[0]
    return Answer(200, {"coworkers": [c for c in state["coworkers"].values() if c["project"] == project]})


def create_coworker(service, state, request):
    body = body_of(request)
    cid = service.next_id("cw")
    record = {"id": cid, "project": body.get("project"), "repo": body.get("repo"), "name": body.get("name"),
              "job": body.get("job"), "createdAt": now_ms(), "createdBy": "you@example.test", "paused": False,
              "rules": dict(RULES), "checkIn": dict(CHECK_IN), "pending": {"approvals": 0, "handoff": False},
              "email": cid + "@coworkers.example.test", "webhook": False, "status": "idle", "model": None,
              "outside": False}
    state["coworkers"][cid] = record
    return Answer(200, record)


def get_coworker(service, state, request):
    return Answer(200, state["coworkers"][request.params["id"]])


def patch_coworker(service, state, request):
    record = state["coworkers"][request.params["id"]]
    for key, value in body_of(request).items():
        if key in ("rules", "checkIn") and isinstance(value, dict):
            record[key].update(value)
        elif key in ("name", "job", "paused", "model"):
            record[key] = value
    return Answer(200, record)


def delete_coworker(service, state, request):
    del state["coworkers"][request.params["id"]]
    return Answer(200, {"ok": True})


def send_message(service, state, request):
    cid = request.params["id"]
    text = body_of(request).get("text")
    add_activity(state, cid, "message", "You", text, **{"from": "you"})
    reply = add_activity(state, cid, "reply", state["coworkers"][cid]["name"], "On it.")
    return Answer(200, {"ok": True, "seq": reply["seq"]})


def list_tasks(service, state, request):
    return Answer(200, {"tasks": state["tasks"].get(request.params["id"], [])})


def lend(service, state, request):
    state["leases"][request.params["id"]] = body_of(request).get("lease")
    return Answer(200, {"ok": True})


def get_handoff(service, state, request):
    return Answer(200, {"handoff": state["handoff"].get(request.params["id"])})


def handoff_done(service, state, request):
    cid = request.params["id"]
    state["handoff"][cid] = None
    state["coworkers"][cid]["pending"]["handoff"] = False
    return Answer(200, {"ok": True})


def webhook_token(service, state, request):
    cid = request.params["id"]
    token = tokens.token_hex(12)
    state["webhooks"][cid] = token
    state["coworkers"][cid]["webhook"] = True
    return Answer(200, {"url": "%s/hooks/%s" % (service.base, token)})


def clear_outside(service, state, request):
    state["coworkers"][request.params["id"]]["outside"] = False
    return Answer(200, {"ok": True})


def describe(secret):
    return {k: secret[k] for k in ("name", "origin", "scheme", "header", "createdAt")}


def list_secrets(service, state, request):
    held = state["secrets"].get(request.params["id"], {})
    return Answer(200, {"secrets": [describe(s) for s in held.values()]})


def put_secret(service, state, request):
    body = body_of(request)
    secret = {"name": request.params["name"], "origin": body.get("origin"), "scheme": body.get("scheme"),
              "header": body.get("header"), "value": body.get("value"), "createdAt": now_ms()}
    state["secrets"].setdefault(request.params["id"], {})[secret["name"]] = secret
    return Answer(200, describe(secret))


def delete_secret(service, state, request):
    state["secrets"].get(request.params["id"], {}).pop(request.params["name"], None)
    return Answer(200, {"ok": True})


def list_approvals(service, state, request):
    return Answer(200, {"approvals": state["approvals"].get(request.params["id"], [])})


def decide(service, state, request):
    for approval in state["approvals"].get(request.params["id"], []):
        if approval["id"] == request.params["approval"]:
            if approval["status"] != "pending":
                return error(409, "That approval was already decided.")
            approval["status"] = "allowed" if body_of(request).get("decision") == "allow" else "denied"
            return Answer(200, approval)
    return error(404, "No such approval")


def list_items(service, state, request):
    return Answer(200, {"items": state["items"].get(request.params["id"], [])})


def set_item(service, state, request):
    for item in state["items"].get(request.params["id"], []):
        if item["id"] == request.params["item"]:
            item["status"] = body_of(request).get("status")
            item["updatedAt"] = now_ms()
            return Answer(200, item)
    return error(404, "No such open item")


def list_routines(service, state, request):
    return Answer(200, {"routines": state["routines"].get(request.params["id"], [])})


def create_routine(service, state, request):
    routine = {"id": service.next_id("rt"), "cron": None, "at": None, "watch": None, "enabled": True,
               "lastRun": None, "nextRun": None}
    routine.update(body_of(request))
    state["routines"].setdefault(request.params["id"], []).append(routine)
    return Answer(200, routine)


def find_routine(state, request):
    for routine in state["routines"].get(request.params["id"], []):
        if routine["id"] == request.params["routine"]:
            return routine
    return None


def update_routine(service, state, request):
    routine = find_routine(state, request)
    if routine is None:
        return error(404, "No such routine")
    routine.update(body_of(request))
    return Answer(200, routine)


def delete_routine(service, state, request):
    held = state["routines"].get(request.params["id"], [])
    state["routines"][request.params["id"]] = [r for r in held if r["id"] != request.params["routine"]]
    return Answer(200, {"ok": True})


def run_routine(service, state, request):
    routine = find_routine(state, request)
    if routine is None:
        return error(404, "No such routine")
    routine["lastRun"] = {"at": now_ms(), "outcome": "ran", "note": ""}
    add_activity(state, request.params["id"], "routine", "Ran " + routine["name"])
    return Answer(200, {"ok": True})


def activity(service, state, request):
    after = int(urllib.parse.parse_qs(request.query).get("after", ["0"])[0])
    items = [i for i in state["activity"].get(request.params["id"], []) if i["seq"] > after]
    return Answer(200, {"items": items, "next": items[-1]["seq"] if items else None})


def control_state(service, request):
    with service.lock:
        state = state_of(service)
        if request.method == "GET":
            return Answer(200, copy.deepcopy(state))
        body = body_of(request)
        for record in body.get("coworkers", []):
            state["coworkers"][record["id"]] = record
        for key in ("tasks", "handoff", "approvals", "items", "activity", "routines"):
            state[key].update(body.get(key, {}))
        return Answer(200, {})


def reset(service):
    service.coworker_state = empty_state()


def finish(service):
    # The health reply, whichever file made it, names the coworkers offered
    # once a test sets "coworkers".
    handler, _ = service.find("GET", "/v1/health")

    def health(svc, request):
        answer = handler(svc, request)
        offered = svc.config.get("coworkers")
        if offered is not None and answer.status == 200 and isinstance(answer.body, dict):
            answer.body = dict(answer.body, coworkers=offered)
        return answer

    service.route("GET", r"/v1/health", health)


def register(service):
    cid = r"/v1/coworkers/(?P<id>[^/]+)"
    table = [
        ("GET", r"/v1/coworkers", list_coworkers, False),
        ("POST", r"/v1/coworkers", create_coworker, False),
        ("GET", cid, get_coworker, True),
        ("PATCH", cid, patch_coworker, True),
        ("DELETE", cid, delete_coworker, True),
        ("POST", cid + r"/messages", send_message, True),
        ("GET", cid + r"/tasks", list_tasks, True),
        ("POST", cid + r"/lend", lend, True),
        ("GET", cid + r"/handoff", get_handoff, True),
        ("POST", cid + r"/handoff/done", handoff_done, True),
        ("POST", cid + r"/webhook-token", webhook_token, True),
        ("POST", cid + r"/clear-outside", clear_outside, True),
        ("GET", cid + r"/secrets", list_secrets, True),
        ("PUT", cid + r"/secrets/(?P<name>[^/]+)", put_secret, True),
        ("DELETE", cid + r"/secrets/(?P<name>[^/]+)", delete_secret, True),
        ("GET", cid + r"/approvals", list_approvals, True),
        ("POST", cid + r"/approvals/(?P<approval>[^/]+)", decide, True),
        ("GET", cid + r"/open-items", list_items, True),
        ("PATCH", cid + r"/open-items/(?P<item>[^/]+)", set_item, True),
        ("GET", cid + r"/routines", list_routines, True),
        ("POST", cid + r"/routines", create_routine, True),
        ("PATCH", cid + r"/routines/(?P<routine>[^/]+)", update_routine, True),
        ("DELETE", cid + r"/routines/(?P<routine>[^/]+)", delete_routine, True),
        ("POST", cid + r"/routines/(?P<routine>[^/]+)/run", run_routine, True),
        ("GET", cid + r"/activity", activity, True),
    ]
    for method, pattern, handler, needs in table:
        service.route(method, pattern, guarded(handler, needs))
    service.route("GET", r"/_fake/coworkers", control_state)
    service.route("POST", r"/_fake/coworkers", control_state)
    service.reset_hooks.append(reset)
