"""The interface in the real GTK window under a private Xvfb: the frame loads in
WebKitGTK and a project added from the keyboard reaches the core through the
window's own command road (ipc://), which records it in projects.json; a
stored session's conversation opens in the window from the keyboard and a
follow-up typed into its composer reaches the agent (the real pi, talking to
the mock model server), whose reply the session log records.

Usage: window_test.py PATH_TO_QUORVEL [unittest options]
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

EXECUTABLE = None
DEADLINE = 60.0

# Captures the X screen with GDK (Debian's python3-gi), for the artifact.
CAPTURE = """
import sys, gi
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11
window = GdkX11.X11Window.foreign_new_for_display(Gdk.Display.get_default(), int(sys.argv[2]))
shot = Gdk.pixbuf_get_from_window(window, 0, 0, window.get_width(), window.get_height())
shot.savev(sys.argv[1], "png", [], [])
"""


def start_xvfb():
    """Xvfb on a display it picks itself (-displayfd), so that two tests
    starting at once never share one."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_end,),
    )
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as reader:
        while not number.endswith(b"\n"):
            chunk = reader.read(1)
            if not chunk:
                break
            number += chunk
    return xvfb, (f":{number.decode().strip()}" if number.strip() else None)


def wait_for(condition, deadline, step=0.2):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def git(cwd, *args):
    subprocess.run(
        ["git", "-c", "user.name=Test", "-c", "user.email=test@example.com", *args],
        cwd=cwd, check=True, capture_output=True, env={**os.environ, "HOME": cwd, "GIT_CONFIG_NOSYSTEM": "1"},
    )


def not_yet(executable, env, commands):
    """The commands among `commands` that the core still answers with its
    not-yet sentence, asked through a short run of the browser bridge."""
    bridge = subprocess.Popen([executable, "--browser"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        found = None
        end = time.monotonic() + DEADLINE
        while found is None and time.monotonic() < end:
            line = bridge.stdout.readline()
            if not line:
                break
            found = re.search(r"QV_BRIDGE url=(http://127\.0\.0\.1:\d+)/#t=([0-9a-f]+)", line)
        if not found:
            return list(commands)
        missing = []
        for name, args in commands.items():
            request = urllib.request.Request(
                f"{found.group(1)}/ipc/{name}", data=json.dumps(args).encode(), method="POST",
                headers={"content-type": "application/json", "x-qv-token": found.group(2)},
            )
            try:
                urllib.request.urlopen(request, timeout=30).read()
            except urllib.error.HTTPError as error:
                if "is not available yet." in error.read().decode(errors="replace"):
                    missing.append(name)
        return missing
    finally:
        bridge.terminate()
        bridge.wait(timeout=30)
        bridge.stdout.close()


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xdotool"), "needs Xvfb and xdotool")
class RealWindow(unittest.TestCase):
    def setUp(self):
        root = tempfile.mkdtemp(prefix="quorvel-window-")
        self.addCleanup(shutil.rmtree, root, True)
        self.dirs = dirs = {}
        for name in ("home", "data", "state", "config", "cache", "runtime"):
            dirs[name] = os.path.join(root, name)
            os.makedirs(dirs[name], mode=0o700)
        self.repo = repo = os.path.join(root, "window-repo")
        os.makedirs(repo)
        git(root, "init", "-q", "-b", "main", repo)
        with open(os.path.join(repo, "README.md"), "w", encoding="utf-8") as readme:
            readme.write("# Window\n")
        git(repo, "add", ".")
        git(repo, "commit", "-q", "-m", "First")
        self.env = {key: value for key, value in os.environ.items() if key.startswith(("ASAN_", "UBSAN_", "LSAN_", "PATH", "LANG"))}
        self.env.update(
            HOME=dirs["home"], QUORVEL_HOME=dirs["data"], XDG_STATE_HOME=dirs["state"],
            XDG_CONFIG_HOME=dirs["config"], XDG_CACHE_HOME=dirs["cache"], XDG_RUNTIME_DIR=dirs["runtime"],
            QUORVEL_NO_ANALYTICS="1",
        )

    def open_window(self):
        """Starts the application in its GTK window; answers xdotool and the window id."""
        xvfb, display = start_xvfb()
        # SIGTERM, so that Xvfb removes its lock file and socket.
        self.addCleanup(lambda: (xvfb.terminate(), xvfb.wait()))
        self.assertIsNotNone(display, "Xvfb named no display")
        env = dict(self.env, DISPLAY=display, GDK_BACKEND="x11", WEBKIT_DISABLE_COMPOSITING_MODE="1")
        app = subprocess.Popen([EXECUTABLE], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (app.poll() is None and app.kill(), app.wait()))
        self.xenv = xenv = {"DISPLAY": display, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}

        def xdotool(*args):
            return subprocess.run(["xdotool", *args], env=xenv, capture_output=True, text=True, timeout=30)

        def window_id():
            ids = xdotool("search", "--onlyvisible", "--pid", str(app.pid)).stdout.split()
            return ids[0] if ids else None

        window = wait_for(window_id, 60)
        self.assertIsNotNone(window, "the main window did not appear")
        return xdotool, window

    def capture(self, window, name):
        shots = os.environ.get("QV_SHOTS_DIR")
        capture = shutil.which("python3", path="/usr/bin")
        if shots and capture:
            os.makedirs(shots, exist_ok=True)
            subprocess.run([capture, "-c", CAPTURE, os.path.join(shots, name), window], env=self.xenv, timeout=30)

    def test_a_project_added_from_the_keyboard_is_recorded(self):
        dirs, repo = self.dirs, self.repo
        xdotool, window = self.open_window()
        # The title bar spells the product as it spells itself.
        self.assertEqual(xdotool("getwindowname", window).stdout.strip(), "Quorvel")
        projects = os.path.join(dirs["data"], "projects.json")

        def recorded():
            try:
                with open(projects, encoding="utf-8") as file:
                    return any(entry.get("path") == repo for entry in json.load(file))
            except (OSError, ValueError):
                return False

        # Keys pressed before the page has loaded are lost: try again until
        # the add dialog has taken the path.
        def add_from_keyboard():
            xdotool("windowfocus", "--sync", window)
            xdotool("key", "--clearmodifiers", "Escape")
            xdotool("key", "--clearmodifiers", "ctrl+o")
            time.sleep(0.5)
            xdotool("type", "--delay", "5", repo)
            xdotool("key", "--clearmodifiers", "Return")
            return wait_for(recorded, 5)

        added = wait_for(add_from_keyboard, DEADLINE, step=1)

        # The screen is kept either way: it shows what went wrong.
        time.sleep(1)  # the git view fills in after the add
        self.capture(window, "window-gtk.png")
        self.assertTrue(added, "the project never reached projects.json")

    def test_a_stored_conversation_opens_and_takes_a_follow_up(self):
        dirs, repo = self.dirs, self.repo
        session_id = "0199a0b2-cccc-7000-8000-000000000003"
        sessions = os.path.join(dirs["data"], "sessions")
        os.makedirs(sessions, mode=0o700)
        row = {
            "sessionId": session_id, "harness": "pi", "cwd": repo, "projectPath": repo, "branch": "main",
            "worktreeName": None, "worktreeRemoved": False, "title": "Explain the window", "model": "",
            "effort": None, "permissionMode": "manual", "status": "completed", "forkFrom": None, "threadId": None,
            "created": "2026-12-26T19:00:00.000Z", "modified": "2026-12-26T19:05:00.000Z", "archived": False, "pinned": False,
        }
        index = os.path.join(sessions, "index.json")
        with open(index, "w", encoding="utf-8") as file:
            json.dump([row], file)
        events = [
            {"type": "user_message", "text": "What does the window show?", "images": [], "baseline": None, "queued": False, "from": None, "cwd": repo},
            {"type": "assistant_text", "block": None, "text": "It shows **the conversation**:\n\n```js\nconst shown = true;\n```"},
        ]
        with open(os.path.join(sessions, f"{session_id}.jsonl"), "w", encoding="utf-8") as file:
            for seq, payload in enumerate(events):
                file.write(json.dumps({
                    "id": f"0199a0b2-0000-7000-8000-{seq:012d}", "sessionId": session_id, "harness": "pi", "seq": seq,
                    "ts": "2026-12-26T19:00:00.000Z", "turnId": None, "subagent": None, "payload": payload,
                }) + "\n")
        with open(os.path.join(dirs["data"], "projects.json"), "w", encoding="utf-8") as file:
            json.dump([{"path": repo, "name": "window-repo", "lastSelected": "2026-12-26T19:00:00.000Z", "archived": False}], file)
        missing = not_yet(EXECUTABLE, self.env, {
            "list_session_index_items": {"archived": False},
            "get_session_by_id": {"sessionId": session_id},
            "interrupt_session": {"sessionId": "probe-none"},
        })
        if missing:
            self.skipTest(f"not wired into the dispatch yet: {', '.join(missing)}")

        # The mock model answers the follow-up; pi finds it in its agent folder.
        server = subprocess.Popen(
            [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "model_server", "server.py"),
             "--parent-pid", str(os.getpid()), "--exit-on-stdin-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
        )
        self.addCleanup(lambda: (server.stdin.close(), server.stdout.close(), server.wait(timeout=30)))
        port = int(server.stdout.readline().split()[1])
        script = json.dumps({"replies": [{"text": "Answered in the window."}], "models": ["mock-model"]}).encode()
        urllib.request.urlopen(urllib.request.Request(
            f"http://127.0.0.1:{port}/_control/script", data=script, method="POST",
            headers={"content-type": "application/json"}), timeout=30).read()
        agent_dir = os.path.join(dirs["data"], "pi-agent")
        os.makedirs(agent_dir, mode=0o700, exist_ok=True)
        provider = {"baseUrl": f"http://127.0.0.1:{port}/v1", "api": "openai-completions", "apiKey": "dummy",
                    "models": [{"id": "mock-model", "name": "Mock model", "reasoning": False}]}
        with open(os.path.join(agent_dir, "models.json"), "w", encoding="utf-8") as file:
            json.dump({"providers": {"mock": provider}}, file)
        with open(os.path.join(agent_dir, "settings.json"), "w", encoding="utf-8") as file:
            json.dump({"retry": {"enabled": False}}, file)
        self.env.update(PI_OFFLINE="1", NO_PROXY="127.0.0.1,localhost")

        xdotool, window = self.open_window()
        log = os.path.join(sessions, f"{session_id}.jsonl")

        def logged(text):
            try:
                with open(log, encoding="utf-8") as file:
                    return text in file.read()
            except OSError:
                return False

        # Open the project's first session, then write in its composer.
        def follow_up_from_keyboard():
            xdotool("windowfocus", "--sync", window)
            xdotool("key", "--clearmodifiers", "Escape")
            xdotool("key", "--clearmodifiers", "alt+shift+Down")
            time.sleep(1)
            xdotool("key", "--clearmodifiers", "ctrl+l")
            xdotool("type", "--delay", "5", "Follow up from the window")
            xdotool("key", "--clearmodifiers", "Return")
            return wait_for(lambda: logged("Follow up from the window"), 5)

        sent = wait_for(follow_up_from_keyboard, DEADLINE, step=1)
        answered = sent and wait_for(lambda: logged("Answered in the window."), DEADLINE)
        time.sleep(1)
        self.capture(window, "window-gtk-session.png")
        self.assertTrue(sent, "the follow-up never reached the session log")
        self.assertTrue(answered, "the agent's reply never reached the session log")


if __name__ == "__main__":
    EXECUTABLE = sys.argv.pop(1)
    unittest.main()
