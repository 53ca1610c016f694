"""The service's own routes around tasks: health, baseline repositories and setup bundles."""
import gzip
import hashlib
import json
import os
import re
import subprocess

from server import Answer, error

BUNDLE_LIMIT = 8 << 20


def health(service, request):
    refused = service.workspace_refusal(request)
    if refused:
        return refused
    return Answer(200, {"ok": True, "version": "fake-1", "image": "fake-image"})


def baseline(service, request):
    refused = service.workspace_refusal(request)
    if refused:
        return refused
    body = request.json
    project = body.get("project") if isinstance(body, dict) else None
    if not isinstance(project, str) or not re.fullmatch(r"[0-9a-f]{24}", project):
        return error(400, "A baseline needs a project key")
    repo = os.path.join(service.root, "git", project + ".git")
    if not os.path.isdir(repo):
        made = subprocess.run(["git", "init", "-q", "--bare", repo], capture_output=True)
        if made.returncode != 0:
            return error(500, "The baseline repository could not be made")
    with service.lock:
        token = service.push_tokens.get(project + ".git") or service.next_id("push")
        service.push_tokens[project + ".git"] = token
        home_bundles = bool(service.config["homeBundles"])
    return Answer(200, {"name": project, "remote": "%s/git/%s.git" % (service.base, project),
                        "token": token, "homeBundles": home_bundles})


def home_bundle(service, request):
    refused = service.workspace_refusal(request)
    if refused:
        return refused
    if request.headers.get("content-type") != "application/gzip":
        return error(415, "A setup bundle is gzip")
    if len(request.body) > BUNDLE_LIMIT:
        return Answer(413, None)
    try:
        manifest = gzip.decompress(request.body)
        home = json.loads(manifest.decode("utf-8"))
    except (OSError, ValueError, EOFError):
        return error(400, "The setup bundle is not a gzip of a manifest")
    digest = request.params["hash"]
    if hashlib.sha256(manifest).hexdigest() != digest:
        return error(400, "The setup bundle does not match its digest")
    with service.lock:
        service.bundles[digest] = home
    return Answer(200, {})


def register(service):
    service.route("GET", r"/v1/health", health)
    service.route("POST", r"/v1/repos/baseline", baseline)
    service.route("PUT", r"/v1/projects/(?P<project>[0-9a-f]+)/home-bundles/(?P<hash>[0-9a-f]{64})",
                  home_bundle)
