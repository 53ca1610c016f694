"""A cloud task's routes: start, status, token, stop, delete, exec and file calls.

A task lives in a folder of the service's root: "workspace" stands for the
container's "/workspace" (a clone of the start branch) and "home" for
"/home/agent". Commands run there with `sh -c`, the two container paths in
the command line replaced by those folders; their output comes back as the
service's event stream.
"""
import base64
import json
import os
import shutil
import subprocess

from server import Answer, Stream, error

WORKSPACE = "/workspace"
HOME = "/home/agent"


def task_dir(service, task_id):
    return os.path.join(service.root, "tasks", task_id)


def host_path(service, task_id, path):
    """The task folder's file for a container path, or None outside both roots."""
    for prefix, folder in ((WORKSPACE, "workspace"), (HOME, "home")):
        if path == prefix or path.startswith(prefix + "/"):
            rest = path[len(prefix):].lstrip("/")
            if ".." in rest.split("/"):
                return None
            return os.path.join(task_dir(service, task_id), folder, rest)
    return None


def repository_path(service, project):
    return os.path.join(service.root, "git", project + ".git")


def checkout_start(service, task_id, body):
    """Clones the start branch into the task's workspace; an error text or None."""
    repo = repository_path(service, str(body.get("project", "")))
    start = body.get("startRef")
    if not os.path.isdir(repo) or not isinstance(start, str):
        return "That repository is not in the cloud sandbox"
    found = subprocess.run(["git", "--git-dir", repo, "rev-parse", "--verify", "-q",
                            "refs/heads/" + start], capture_output=True)
    if found.returncode != 0:
        return "The start branch is not in the baseline repository"
    workspace = os.path.join(task_dir(service, task_id), "workspace")
    if os.path.isdir(os.path.join(workspace, ".git")):
        return None
    os.makedirs(os.path.dirname(workspace), exist_ok=True)
    cloned = subprocess.run(["git", "clone", "-q", "--branch", start, repo, workspace],
                            capture_output=True)
    if cloned.returncode != 0:
        return "The start branch could not be checked out: " + cloned.stderr.decode(errors="replace")
    branch = body.get("branch")
    if isinstance(branch, str) and branch:
        subprocess.run(["git", "-C", workspace, "checkout", "-q", "-B", branch], capture_output=True)
    return None


def write_home(service, task_id, home):
    for path, entry in home.items():
        target = host_path(service, task_id, HOME + "/" + path)
        if target is None:
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as out:
            out.write(base64.b64decode(entry.get("data", "")))
        if entry.get("executable"):
            os.chmod(target, 0o755)


def start(service, request):
    refused = service.workspace_refusal(request)
    if refused:
        return refused
    task_id = request.params["task"]
    body = request.json
    if not isinstance(body, dict):
        return error(400, "A start needs a JSON object")
    for member in ("project", "startRef", "branch", "identity", "env"):
        if member not in body:
            return error(400, "The start has no %s" % member)
    bundle = body.get("homeBundle")
    with service.lock:
        if bundle is not None and bundle not in service.bundles:
            return error(404, "No setup bundle of that digest", code="HOME_BUNDLE_NOT_FOUND")
        home = service.bundles.get(bundle) if bundle is not None else body.get("home")
    problem = checkout_start(service, task_id, body)
    if problem:
        return error(409, problem)
    if isinstance(home, dict):
        write_home(service, task_id, home)
    with service.lock:
        task = service.tasks.get(task_id)
        fresh = task is None
        if fresh:
            task = {"id": task_id, "files": {}, "starts": 0}
            service.tasks[task_id] = task
        task["phase"] = "running"
        task["starts"] += 1
        task["project"] = body["project"]
        task["branch"] = body["branch"]
        answer = {"fork": "fork-" + task_id[:8], "branch": body["branch"], "fresh": fresh}
        if service.config["issueTaskToken"]:
            answer["taskToken"] = service.issue_token(task)
        if service.config["runtimeReady"] is not None:
            answer["runtime"] = {"ready": service.config["runtimeReady"]}
        if service.config["echoHomeHash"] and isinstance(body.get("homeHash"), str):
            answer["homeHash"] = body["homeHash"]
    return Answer(200, answer)


def either_credential(service, request, task_id):
    """A task call may carry the task's token or, without one, the workspace key."""
    task = service.task(task_id)
    if task is not None and request.bearer() == task.get("token"):
        return None
    return service.workspace_refusal(request)


def status(service, request):
    task_id = request.params["task"]
    refused = either_credential(service, request, task_id)
    if refused:
        return refused
    task = service.task(task_id)
    return Answer(200, {"phase": task["phase"] if task else "missing"})


def with_task(service, request, change):
    """`change(task)` under the lock for a task the request may reach; 404 without one."""
    task_id = request.params["task"]
    refused = either_credential(service, request, task_id)
    if refused:
        return refused
    with service.lock:
        task = service.tasks.get(task_id)
        return change(task) if task is not None else error(404, "No such task")


def token(service, request):
    def renew(task):
        if task["phase"] != "running":
            return error(404, "No such task")
        return Answer(200, {"taskToken": service.issue_token(task)})
    return with_task(service, request, renew)


def stop(service, request):
    def halt(task):
        task["phase"] = "stopped"
        task.pop("token", None)
        return Answer(200, {})
    return with_task(service, request, halt)


def delete(service, request):
    refused = service.workspace_refusal(request)
    if refused:
        return refused
    task_id = request.params["task"]
    with service.lock:
        task = service.tasks.pop(task_id, None)
    if task is None:
        return error(404, "No such task")
    shutil.rmtree(task_dir(service, task_id), ignore_errors=True)
    return Answer(200, {})


def exec_command(service, request):
    task_id = request.params["task"]
    refused = service.task_refusal(request, task_id)
    if refused:
        return refused
    body = request.json or {}
    command = body.get("command")
    if not isinstance(command, str):
        return error(400, "exec needs a command")
    root = task_dir(service, task_id)
    for folder in ("workspace", "home"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    line = command.replace(HOME, os.path.join(root, "home")).replace(WORKSPACE, os.path.join(root, "workspace"))
    cwd = host_path(service, task_id, body.get("cwd") or WORKSPACE) or os.path.join(root, "workspace")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(root, "home")}
    env.update({k: v for k, v in (body.get("env") or {}).items() if isinstance(v, str)})
    limit = body.get("timeoutMs")
    try:
        ran = subprocess.run(["/bin/sh", "-c", line], cwd=cwd, env=env, capture_output=True,
                             timeout=(limit / 1000) if isinstance(limit, int) else 600)
    except subprocess.TimeoutExpired:
        return Stream([("error", {"error": "The command timed out"}, 0)])
    events = []
    if ran.stdout:
        events.append(("stdout", base64.b64encode(ran.stdout).decode("ascii"), 0))
    if ran.stderr:
        events.append(("stderr", base64.b64encode(ran.stderr).decode("ascii"), 0))
    events.append(("exit", {"exitCode": ran.returncode}, 0))
    return Stream(events)


def fs_call(service, request):
    task_id = request.params["task"]
    refused = service.task_refusal(request, task_id)
    if refused:
        return refused
    body = request.json or {}
    target = host_path(service, task_id, str(body.get("path", "")))
    if target is None:
        return error(400, "That path is outside the task")
    operation = request.params["op"]
    if operation == "stat":
        return Answer(200, {"exists": os.path.exists(target)})
    if operation == "write":
        try:
            data = base64.b64decode(str(body.get("content", "")), validate=True)
        except ValueError:
            return error(400, "The content is not base64")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as out:
            out.write(data)
        with service.lock:
            service.tasks[task_id]["files"][body["path"]] = data
        return Answer(200, {})
    if operation == "read":
        if not os.path.isfile(target):
            return error(404, "No such file")
        with open(target, "rb") as source:
            return Answer(200, {"content": base64.b64encode(source.read()).decode("ascii")})
    return error(404, "Not found.")


def register(service):
    task = r"/v1/tasks/(?P<task>[A-Za-z0-9_-]+)"
    service.route("POST", task + r"/start", start)
    service.route("GET", task + r"/status", status)
    service.route("POST", task + r"/token", token)
    service.route("POST", task + r"/stop", stop)
    service.route("DELETE", task, delete)
    service.route("POST", task + r"/exec", exec_command)
    service.route("POST", task + r"/fs/(?P<op>[a-z]+)", fs_call)
