"""The interface in the real GTK window under a private Xvfb: the frame loads in
WebKitGTK and a project added from the keyboard reaches the core through the
window's own command road (ipc://), which records it in projects.json.

Usage: window_test.py PATH_TO_QUORVEL [unittest options]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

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


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xdotool"), "needs Xvfb and xdotool")
class RealWindow(unittest.TestCase):
    def test_a_project_added_from_the_keyboard_is_recorded(self):
        root = tempfile.mkdtemp(prefix="quorvel-window-")
        self.addCleanup(shutil.rmtree, root, True)
        dirs = {}
        for name in ("home", "data", "state", "config", "cache", "runtime"):
            dirs[name] = os.path.join(root, name)
            os.makedirs(dirs[name], mode=0o700)
        repo = os.path.join(root, "window-repo")
        os.makedirs(repo)
        git(root, "init", "-q", "-b", "main", repo)
        with open(os.path.join(repo, "README.md"), "w", encoding="utf-8") as readme:
            readme.write("# Window\n")
        git(repo, "add", ".")
        git(repo, "commit", "-q", "-m", "First")

        xvfb, display = start_xvfb()
        self.addCleanup(lambda: (xvfb.kill(), xvfb.wait()))
        self.assertIsNotNone(display, "Xvfb named no display")

        env = {key: value for key, value in os.environ.items() if key.startswith(("ASAN_", "UBSAN_", "LSAN_", "PATH", "LANG"))}
        env.update(
            HOME=dirs["home"], QUORVEL_HOME=dirs["data"], XDG_STATE_HOME=dirs["state"],
            XDG_CONFIG_HOME=dirs["config"], XDG_CACHE_HOME=dirs["cache"], XDG_RUNTIME_DIR=dirs["runtime"],
            QUORVEL_NO_ANALYTICS="1", DISPLAY=display, GDK_BACKEND="x11", WEBKIT_DISABLE_COMPOSITING_MODE="1",
        )
        app = subprocess.Popen([EXECUTABLE], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (app.poll() is None and app.kill(), app.wait()))
        xenv = {"DISPLAY": display, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}

        def xdotool(*args):
            return subprocess.run(["xdotool", *args], env=xenv, capture_output=True, text=True, timeout=30)

        def window_id():
            ids = xdotool("search", "--onlyvisible", "--pid", str(app.pid)).stdout.split()
            return ids[0] if ids else None

        window = wait_for(window_id, 60)
        self.assertIsNotNone(window, "the main window did not appear")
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
        shots = os.environ.get("QV_SHOTS_DIR")
        capture = shutil.which("python3", path="/usr/bin")
        if shots and capture:
            os.makedirs(shots, exist_ok=True)
            time.sleep(1)  # the git view fills in after the add
            subprocess.run(
                [capture, "-c", CAPTURE, os.path.join(shots, "window-gtk.png"), window], env=xenv, timeout=30
            )
        self.assertTrue(added, "the project never reached projects.json")


if __name__ == "__main__":
    EXECUTABLE = sys.argv.pop(1)
    unittest.main()
