"""A usage-analytics collector on 127.0.0.1 for the tests: records each event
posted to /api/v0/event with its App-Key, answers with a chosen status.

As a module: `Collector(status=200)`, then `.base_url`, `.events`, `.close()`.
As a program: prints "port N" and serves until killed.
"""

import http.server
import json
import sys
import threading


class Collector:
    def __init__(self, status=200):
        self.status = status
        self.events = []
        self._lock = threading.Lock()
        collector = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                if self.path == "/api/v0/event":
                    try:
                        event = json.loads(body)
                    except ValueError:
                        event = {"unreadable": body.decode("utf-8", "replace")}
                    with collector._lock:
                        collector.events.append(
                            {"appKey": self.headers.get("App-Key"), "event": event}
                        )
                    status = collector.status
                else:
                    status = 404
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def base_url(self):
        return "http://127.0.0.1:%d" % self._server.server_address[1]

    def received(self):
        with self._lock:
            return list(self.events)

    def close(self):
        self._server.shutdown()
        self._server.server_close()


if __name__ == "__main__":
    collector = Collector(int(sys.argv[1]) if len(sys.argv) > 1 else 200)
    print("port %d" % collector._server.server_address[1], flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        collector.close()
