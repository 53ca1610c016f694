"""Answers one HTTP request with `git http-backend`, for the fakes that serve git remotes."""
import os
import subprocess
import urllib.parse


def answer_with_git(handler, root, path_info, body, extra_env=None):
    """Runs git's CGI for `handler`'s request on the repositories below `root`."""
    url = urllib.parse.urlsplit(handler.path)
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "GIT_PROJECT_ROOT": root,
        "GIT_HTTP_EXPORT_ALL": "1",
        "GIT_CONFIG_NOSYSTEM": "1",
        "HOME": root,
        "REQUEST_METHOD": handler.command,
        "PATH_INFO": urllib.parse.unquote(path_info),
        "QUERY_STRING": url.query,
        "CONTENT_TYPE": handler.headers.get("Content-Type", ""),
        "CONTENT_LENGTH": str(len(body)),
        "REMOTE_ADDR": "127.0.0.1",
    }
    env.update(extra_env or {})
    for name in ("Content-Encoding", "Git-Protocol"):
        if handler.headers.get(name):
            env["HTTP_" + name.upper().replace("-", "_")] = handler.headers[name]
    reply = subprocess.run(["git", "http-backend"], input=body, env=env,
                           capture_output=True, timeout=60).stdout
    head, sep, content = reply.partition(b"\r\n\r\n")
    if not sep:
        head, _, content = reply.partition(b"\n\n")
    status = 200
    headers = []
    for line in head.decode("latin-1").splitlines():
        name, _, value = line.partition(":")
        if name.lower() == "status":
            status = int(value.strip().split()[0])
        elif name:
            headers.append((name, value.strip()))
    handler.send_response(status)
    for name, value in headers:
        handler.send_header(name, value)
    handler.send_header("Content-Length", str(len(content)))
    handler.end_headers()
    handler.wfile.write(content)
