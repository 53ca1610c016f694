"""The built executable: browser mode through the bridge, the refusal without a
display, and Ctrl+Q in the real window under a private Xvfb.

Usage: app_executable_test.py PATH_TO_QUORVEL [unittest options]
"""

import base64
import http.client
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "analytics"))
from fake_collector import Collector  # noqa: E402

EXECUTABLE = None
DEADLINE = 30.0
SHUTDOWN_LINES = (
    "[qib_lib][INFO] [shutdown] quitting: saving state and stopping agents",
    "[qib_lib][INFO] [shutdown] done; the process ends with status 0",
)


def wait_for(condition, deadline=DEADLINE, step=0.05):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def mapped_files(pid):
    """The names of the files mapped into the process."""
    with open(f"/proc/{pid}/maps", encoding="utf-8") as maps:
        return {os.path.basename(line.split()[5]) for line in maps if len(line.split()) > 5}


WINDOW_LIBRARIES = ("libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so", "libgtk-3.so")
PICTURE_LIBRARIES = ("libquorvel_pictures.so", "libvips.so", "librsvg-2.so", "libOpenEXR")


def png_file(path, width, height):
    """A grey PNG of the given size."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    rows = b"".join(b"\x00" + bytes([128]) * width for _ in range(height))
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(rows)))
        out.write(chunk(b"IEND", b""))


def maps_any(files, prefixes):
    return sorted(name for name in files if name.startswith(prefixes))


class Home:
    """A private HOME, data folder and XDG folders for one run."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="quorvel-e2e-")

    def env(self, **extra):
        env = {
            key: value
            for key, value in os.environ.items()
            if key.startswith(("ASAN_", "UBSAN_", "LSAN_", "PATH", "LANG"))
        }
        for name in ("home", "data", "state", "config", "cache", "runtime"):
            os.makedirs(os.path.join(self.root, name), mode=0o700, exist_ok=True)
        env.update(
            HOME=os.path.join(self.root, "home"),
            QUORVEL_HOME=os.path.join(self.root, "data"),
            XDG_STATE_HOME=os.path.join(self.root, "state"),
            XDG_CONFIG_HOME=os.path.join(self.root, "config"),
            XDG_CACHE_HOME=os.path.join(self.root, "cache"),
            XDG_RUNTIME_DIR=os.path.join(self.root, "runtime"),
            QUORVEL_NO_ANALYTICS="1",
        )
        env.update(extra)
        return env

    def log_text(self):
        path = os.path.join(self.root, "state", "com.pelgra.quorvel", "logs", "quorvel.log")
        try:
            with open(path, encoding="utf-8") as log:
                return log.read()
        except OSError:
            return ""

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class EventSocket:
    """A minimal WebSocket client for the bridge's /events (text frames only)."""

    def __init__(self, port, token):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (
            f"GET /events?t={token} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
        )
        self.sock.sendall(request.encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("the bridge closed the event socket")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise ConnectionError(head.decode(errors="replace"))

    def _read(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("the bridge closed the event socket")
            self.buffer += chunk
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def next_message(self):
        while True:
            first, second = self._read(2)
            length = second & 0x7F
            if length == 126:
                length = int.from_bytes(self._read(2), "big")
            elif length == 127:
                length = int.from_bytes(self._read(8), "big")
            payload = self._read(length)
            if first & 0x0F == 0x1:
                return json.loads(payload)

    def next_event(self, name):
        while True:
            message = self.next_message()
            if message.get("event") == name:
                return message

    def close(self):
        self.sock.close()


class BrowserMode(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.remove)
        self.process = subprocess.Popen(
            [EXECUTABLE, "--browser"],
            env=self.home.env(QUORVEL_TEST_HOOKS="1"),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.addCleanup(self._stop)
        line = self.process.stdout.readline()
        match = re.fullmatch(r"QV_BRIDGE url=http://127\.0\.0\.1:(\d+)/#t=([0-9a-f]{32})\n", line)
        self.assertIsNotNone(match, f"start line: {line!r}")
        self.port, self.token = int(match.group(1)), match.group(2)

    def _stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=DEADLINE)
        self.process.stdout.close()
        self.process.stderr.close()

    def request(self, method, path, body=None, token=True):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        headers = {"Content-Type": "application/json"}
        if token:
            headers["x-qv-token"] = self.token
        connection.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        response = connection.getresponse()
        result = response.status, dict(response.getheaders()), response.read().decode()
        connection.close()
        return result

    def test_commands_page_and_quit_through_the_menu(self):
        status, _, text = self.request("POST", "/ipc/window_presentation_state", {})
        self.assertEqual((status, json.loads(text)), (200, {"revision": 0, "occluded": False, "sleeping": False}))
        status, headers, text = self.request("POST", "/ipc/get_context_breakdown", {"sessionId": "s1"})
        self.assertEqual((status, text), (200, "null"))
        status, headers, text = self.request("POST", "/ipc/read_installed_font", {"path": "/tmp"})
        self.assertEqual((status, text), (400, "/tmp is not an installed font file"))
        self.assertEqual(headers.get("x-qv-error"), "1")
        status, _, text = self.request("POST", "/ipc/window_presentation_state", {}, token=False)
        self.assertEqual(status, 403)

        status, headers, page = self.request("GET", "/", token=False)
        self.assertEqual(status, 200)
        policy = headers.get("Content-Security-Policy", "")
        self.assertIn("script-src", policy)
        self.assertIn("'sha256-", policy)
        self.assertIn("<html", page.lower())

        # Closing the window hides it; the application keeps running.
        status, _, text = self.request("POST", "/__test/close-request")
        self.assertEqual((status, json.loads(text)), (200, {"closed": False}))
        status, _, text = self.request("POST", "/ipc/window_presentation_state", {})
        self.assertEqual(status, 200)
        self.assertIsNone(self.process.poll())

        events = EventSocket(self.port, self.token)
        self.addCleanup(events.close)
        self.assertIn("hello", events.next_message())
        status, _, _ = self.request("POST", "/__test/menu/quit")
        self.assertEqual(status, 200)
        self.assertEqual(events.next_event("quit_requested")["payload"], None)
        self.assertIsNone(self.process.poll())

        # A second request while the first is unanswered quits at once.
        self.request("POST", "/__test/menu/quit")
        self.assertEqual(self.process.wait(timeout=DEADLINE), 0)
        log = self.home.log_text()
        for line in SHUTDOWN_LINES:
            self.assertIn(line, log)
        self.assertLess(log.index(SHUTDOWN_LINES[0]), log.index(SHUTDOWN_LINES[1]))

    def test_browser_mode_maps_no_window_toolkit(self):
        # The window is a module loaded only for a window: serving the page
        # and its commands keeps GTK and WebKitGTK out of the process.
        status, _, _ = self.request("GET", "/", token=False)
        self.assertEqual(status, 200)
        status, _, _ = self.request("POST", "/ipc/window_presentation_state", {})
        self.assertEqual(status, 200)
        files = mapped_files(self.process.pid)
        self.assertEqual(maps_any(files, WINDOW_LIBRARIES + ("libquorvel_window.so",)), [])

    def test_browser_mode_maps_the_picture_decoder_from_the_first_picture(self):
        # libvips and what it brings load with the first picture read.
        self.assertEqual(maps_any(mapped_files(self.process.pid), PICTURE_LIBRARIES), [])
        session = os.path.join(self.home.root, "data", "attachments", "3f2b6a1e-0c4d-4e5f-8a9b-1c2d3e4f5a6b")
        os.makedirs(session)
        picture = os.path.join(session, "wide.png")
        png_file(picture, 1300, 4)
        status, _, text = self.request("POST", "/ipc/image_thumbnail", {"path": picture})
        self.assertEqual(status, 200, text)
        thumbnail = json.loads(text)
        self.assertEqual(thumbnail, os.path.join(session, "thumbnails", "wide.png.640.png"))
        with open(thumbnail, "rb") as made:
            self.assertEqual(struct.unpack(">II", made.read(24)[16:24]), (640, 2))
        files = mapped_files(self.process.pid)
        for library in PICTURE_LIBRARIES[:2]:
            self.assertTrue(maps_any(files, (library,)), library)

    def test_confirm_quit_answers_then_ends_with_status_zero(self):
        status, _, text = self.request("POST", "/ipc/confirm_quit", {})
        self.assertEqual((status, text), (200, "null"))
        self.assertEqual(self.process.wait(timeout=DEADLINE), 0)
        self.assertIn(SHUTDOWN_LINES[1], self.home.log_text())


class UsageAnalytics(unittest.TestCase):
    """The start event reaches the collector named in the settings, unless
    analytics are off; a refused or failed send is logged and start-up goes on."""

    def start(self, settings, collector=None, **env):
        home = Home()
        self.addCleanup(home.remove)
        if collector is not None:
            settings = dict(settings, analyticsUrl=collector.base_url)
        environment = home.env(QUORVEL_TEST_HOOKS="1")
        with open(os.path.join(home.root, "data", "settings.json"), "w", encoding="utf-8") as file:
            json.dump(settings, file)
        environment.pop("QUORVEL_NO_ANALYTICS")
        environment.update(env)
        process = subprocess.Popen(
            [EXECUTABLE, "--browser"], env=environment, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True
        )
        self.process = process
        self.addCleanup(self.stop, process)
        match = re.fullmatch(r"QV_BRIDGE url=http://127\.0\.0\.1:(\d+)/#t=([0-9a-f]{32})\n", process.stdout.readline())
        self.assertIsNotNone(match)
        self.port, self.token = int(match.group(1)), match.group(2)
        return home

    request = BrowserMode.request

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.kill()
        process.wait(timeout=DEADLINE)
        process.stdout.close()

    def flag(self):
        status, _, text = self.request("POST", "/ipc/get_settings", {})
        self.assertEqual(status, 200)
        return json.loads(text)

    def collector(self, status=200):
        collector = Collector(status)
        self.addCleanup(collector.close)
        return collector

    def test_the_start_event_is_sent_once_and_the_flag_is_set(self):
        collector = self.collector()
        self.start({}, collector)
        self.assertTrue(wait_for(lambda: collector.received()))
        time.sleep(0.5)
        (sent,) = collector.received()
        self.assertTrue(sent["appKey"].startswith("A-"))
        self.assertEqual((sent["event"]["eventName"], sent["event"]["props"]), ("app_started", {}))
        self.assertEqual(self.flag(), {"analyticsEnabled": True, "analyticsLocked": False})

    def test_opting_out_sends_nothing(self):
        for name, settings, env, view in (
            ("empty variable", {}, {"QUORVEL_NO_ANALYTICS": ""}, {"analyticsEnabled": False, "analyticsLocked": True}),
            ("setting off", {"analyticsEnabled": False}, {}, {"analyticsEnabled": False, "analyticsLocked": False}),
        ):
            with self.subTest(name):
                collector = self.collector()
                home = self.start(settings, collector, **env)
                self.assertTrue(wait_for(lambda: self.flag() == view))
                time.sleep(1.0)
                self.assertEqual(collector.received(), [])
                if name == "setting off":
                    # Turning it on sets the flag; the event waits for the next start.
                    status, _, text = self.request("POST", "/ipc/set_analytics_enabled", {"enabled": True})
                    self.assertEqual((status, json.loads(text)["analyticsEnabled"]), (200, True))
                    time.sleep(0.5)
                    self.assertEqual(collector.received(), [])
                    # The rewritten file keeps the collector's address.
                    with open(os.path.join(home.root, "data", "settings.json"), encoding="utf-8") as file:
                        stored = json.load(file)
                    self.assertEqual((stored["analyticsEnabled"], stored["analyticsUrl"]), (True, collector.base_url))
                self.stop(self.process)

    def test_a_failed_send_is_logged_and_start_up_goes_on(self):
        refused = socket.socket()
        refused.bind(("127.0.0.1", 0))
        closed_port = refused.getsockname()[1]
        refused.close()
        for name, address, collector in (
            ("error status", None, self.collector(status=500)),
            ("nobody listening", "http://127.0.0.1:%d" % closed_port, None),
            ("plain http elsewhere", "http://192.0.2.1", None),
        ):
            with self.subTest(name):
                settings = {} if address is None else {"analyticsUrl": address}
                home = self.start(settings, collector)
                self.assertTrue(wait_for(lambda: "[analytics err]" in home.log_text()), home.log_text())
                self.assertEqual(self.flag()["analyticsEnabled"], True)
                status, _, text = self.request("POST", "/ipc/confirm_quit", {})
                self.assertEqual((status, text), (200, "null"))
                self.assertEqual(self.process.wait(timeout=DEADLINE), 0)
                self.stop(self.process)


class NoDisplay(unittest.TestCase):
    def test_without_a_display_it_explains_and_serves_nothing(self):
        home = Home()
        self.addCleanup(home.remove)
        env = home.env()
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        done = subprocess.run([EXECUTABLE], env=env, capture_output=True, text=True, timeout=DEADLINE)
        self.assertNotEqual(done.returncode, 0)
        self.assertNotIn("QV_BRIDGE", done.stdout)
        self.assertIn("quorvel --browser", done.stderr)
        self.assertEqual(done.stderr.count("\n"), 1)


def start_xvfb():
    """Xvfb on a display it picks itself (-displayfd), so that tests starting
    at once never share one."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_end,),
    )
    os.close(write_end)
    with os.fdopen(read_end, "rb") as reader:
        number = reader.readline().strip()
    return xvfb, (f":{number.decode()}" if number else None)


def stop_xvfb(xvfb):
    # SIGTERM lets Xvfb remove its lock file and socket; a killed one leaves
    # them behind and uses its display up for every later run.
    xvfb.terminate()
    try:
        xvfb.wait(timeout=10)
    except subprocess.TimeoutExpired:
        xvfb.kill()
        xvfb.wait()


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xdotool"), "needs Xvfb and xdotool")
class RealWindow(unittest.TestCase):
    def test_ctrl_q_twice_quits_with_status_zero(self):
        xvfb, display = start_xvfb()
        self.addCleanup(stop_xvfb, xvfb)
        self.assertIsNotNone(display, "Xvfb named no display")

        home = Home()
        self.addCleanup(home.remove)
        env = home.env(DISPLAY=display, GDK_BACKEND="x11", WEBKIT_DISABLE_COMPOSITING_MODE="1")
        app = subprocess.Popen([EXECUTABLE], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (app.poll() is None and app.kill(), app.wait(), app.stderr.close()))
        xenv = {"DISPLAY": display, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}

        def window_id():
            found = subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--pid", str(app.pid)],
                env=xenv, capture_output=True, text=True,
            )
            ids = found.stdout.split()
            return ids[0] if ids else None

        window = wait_for(window_id, deadline=60)
        self.assertIsNotNone(window, "the main window did not appear")
        # The window came from its module, which brought WebKitGTK with it.
        files = mapped_files(app.pid)
        self.assertIn("libquorvel_window.so", files)
        self.assertTrue(maps_any(files, WINDOW_LIBRARIES[:1]))
        subprocess.run(["xdotool", "windowfocus", window], env=xenv, check=True, timeout=DEADLINE)

        # The first press asks the page; the application keeps running.
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+q"], env=xenv, check=True, timeout=DEADLINE)
        self.assertIsNone(app.poll())
        # Each press goes on until the second one has ended the process.
        def quit_again():
            if app.poll() is not None:
                return True
            subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+q"], env=xenv, timeout=DEADLINE)
            try:
                app.wait(timeout=1)
            except subprocess.TimeoutExpired:
                return False
            return True

        self.assertTrue(wait_for(quit_again, deadline=60))
        self.assertEqual(app.returncode, 0)
        log = home.log_text()
        for line in SHUTDOWN_LINES:
            self.assertIn(line, log)


if __name__ == "__main__":
    EXECUTABLE = sys.argv.pop(1)
    unittest.main()
