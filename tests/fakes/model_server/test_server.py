"""Self-test of the mock model server: the SSE it streams, its errors and stalls,
its request log, and that it stops by itself."""

import http.client
import json
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from model_server.client import SERVER_PATH, ModelServer, sse_data  # noqa: E402

DEADLINE_S = 20.0


def wait_until(predicate, timeout_s=DEADLINE_S, what="condition"):
    deadline = time.monotonic() + timeout_s
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout_s}s waiting for {what}")
        time.sleep(0.02)


def process_gone(pid):
    """True once pid has exited (a zombie that nobody reaps counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as handle:
            return handle.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def chat(server, stream=True, body=None, timeout_s=DEADLINE_S):
    """Posts one chat request; returns (status, headers, raw body)."""
    request = {"model": "mock-model", "stream": stream,
               "messages": [{"role": "user", "content": "hi"}]}
    request.update(body or {})
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout_s)
    try:
        connection.request("POST", "/v1/chat/completions", json.dumps(request),
                           {"Content-Type": "application/json", "Authorization": "Bearer dummy"})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def deltas(events):
    return [e["choices"][0]["delta"] for e in events if isinstance(e, dict) and e.get("choices")]


def finish_reasons(events):
    return [e["choices"][0]["finish_reason"] for e in events
            if isinstance(e, dict) and e.get("choices") and e["choices"][0]["finish_reason"]]


class StreamedRepliesTest(unittest.TestCase):
    def test_text_reasoning_and_tool_calls_stream_as_openai_chunks(self):
        replies = [
            {"text": "Hello there, world", "chunks": 3},
            {"reasoning": "Let me think.", "reasoningField": "reasoning", "text": "Answer"},
            {"toolCalls": [
                {"id": "call_a", "name": "bash", "arguments": {"command": "echo hello > out.txt"}},
                {"id": "call_b", "name": "read", "arguments": {"path": "out.txt"}},
            ]},
        ]
        with ModelServer(script=replies) as server:
            results = [chat(server, body={"stream_options": {"include_usage": True}})
                       for _ in replies]

        for status, headers, raw in results:
            self.assertEqual(status, 200)
            self.assertTrue(headers["Content-Type"].startswith("text/event-stream"))
            self.assertTrue(raw.decode().endswith("data: [DONE]\n\n"))
            events = sse_data(raw)
            self.assertTrue(all(e["object"] == "chat.completion.chunk" for e in events[:-1]))
            self.assertEqual(events[-2]["usage"]["total_tokens"], 15)

        text_events = sse_data(results[0][2])
        pieces = [d["content"] for d in deltas(text_events) if d.get("content")]
        self.assertEqual(pieces, ["Hello ", "there,", " world"])
        self.assertEqual(finish_reasons(text_events), ["stop"])

        thought = deltas(sse_data(results[1][2]))
        kinds = [("reasoning" if "reasoning" in d else "content") for d in thought if d.get("reasoning") or d.get("content")]
        self.assertEqual(kinds, ["reasoning"] * 3 + ["content"] * 3)
        self.assertEqual("".join(d.get("reasoning", "") for d in thought), "Let me think.")

        tool_events = sse_data(results[2][2])
        self.assertEqual(finish_reasons(tool_events), ["tool_calls"])
        calls = {}
        for delta in deltas(tool_events):
            for call in delta.get("tool_calls", []):
                entry = calls.setdefault(call["index"], {"args": ""})
                if "id" in call:
                    self.assertNotIn("id", entry, "only the first fragment of a call carries its id")
                    entry.update(id=call["id"], name=call["function"]["name"], type=call["type"])
                entry["args"] += call["function"]["arguments"]
        self.assertEqual(calls[0]["id"], "call_a")
        self.assertEqual(calls[0]["name"], "bash")
        self.assertEqual(calls[0]["type"], "function")
        self.assertEqual(json.loads(calls[0]["args"]), {"command": "echo hello > out.txt"})
        self.assertEqual((calls[1]["id"], json.loads(calls[1]["args"])), ("call_b", {"path": "out.txt"}))

    def test_a_long_unpaced_stream_arrives_whole_and_in_order(self):
        # Many times the block the server writes at once, and not a multiple of it.
        text = "".join(f"w{index} " for index in range(2001))
        with ModelServer(script=[{"text": text, "chunks": 5001}]) as server:
            status, _, raw = chat(server)
        self.assertEqual(status, 200)
        events = sse_data(raw)
        pieces = [d["content"] for d in deltas(events) if d.get("content")]
        self.assertEqual(len(pieces), 5001)
        self.assertEqual("".join(pieces), text)
        self.assertEqual(finish_reasons(events), ["stop"])
        self.assertTrue(raw.decode().endswith("data: [DONE]\n\n"))

    def test_non_streaming_request_gets_one_completion(self):
        replies = [{"text": "Whole", "reasoning": "why",
                    "toolCalls": [{"id": "c1", "name": "ls", "arguments": "{}"}]}]
        with ModelServer(script=replies) as server:
            status, headers, raw = chat(server, stream=False)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/json")
        completion = json.loads(raw)
        self.assertEqual(completion["object"], "chat.completion")
        choice = completion["choices"][0]
        self.assertEqual(choice["finish_reason"], "tool_calls")
        self.assertEqual(choice["message"]["content"], "Whole")
        self.assertEqual(choice["message"]["reasoning_content"], "why")
        self.assertEqual(choice["message"]["tool_calls"][0]["function"], {"name": "ls", "arguments": "{}"})


class TitleRepliesTest(unittest.TestCase):
    def test_a_title_request_is_answered_from_its_prompt_without_taking_a_reply(self):
        def title_request(prompt):
            text = ("Write a title for a coding-agent session, given the user's first prompt below.\n"
                    "Reply with: Untitled\n\n<prompt>\n" + prompt + "\n</prompt>")
            return {"messages": [{"role": "user", "content": [{"type": "text", "text": text}]}]}

        cases = [
            ("Fix the login redirect when the session has expired", "Titled Fix the login redirect when"),
            ("What is six times seven?", "Titled What is six times seven"),
            ("Work in a worktree.", "Titled Work in a worktree"),
            ("  ?! ", "Untitled"),
        ]
        with ModelServer(script=[{"text": "The session's own answer"}]) as server:
            for prompt, title in cases:
                status, _, raw = chat(server, stream=False, body=title_request(prompt))
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(raw)["choices"][0]["message"]["content"], title, prompt)
            status, _, raw = chat(server, stream=False)
        self.assertEqual(json.loads(raw)["choices"][0]["message"]["content"], "The session's own answer")


class ErrorRepliesTest(unittest.TestCase):
    def test_error_forms(self):
        replies = [
            {"httpError": {"status": 429, "message": "slow down", "type": "rate_limit_error",
                           "headers": {"Retry-After": "1"}}},
            {"text": "partial", "chunks": 1, "streamError": {"message": "exploded"}},
        ]
        with ModelServer(script=replies) as server:
            status, headers, raw = chat(server)
            self.assertEqual(status, 429)
            self.assertEqual(headers["Retry-After"], "1")
            self.assertEqual(json.loads(raw)["error"]["message"], "slow down")
            self.assertEqual(json.loads(raw)["error"]["type"], "rate_limit_error")

            status, _, raw = chat(server)
            self.assertEqual(status, 200)
            events = sse_data(raw)
            self.assertEqual(deltas(events)[-1], {"content": "partial"})
            self.assertEqual(events[-1], {"error": {"message": "exploded", "type": "server_error", "code": None}})
            self.assertEqual(finish_reasons(events), [])

            # The queue is empty now: the next request is told so, not left hanging.
            status, _, raw = chat(server)
            self.assertEqual(status, 500)
            self.assertEqual(json.loads(raw)["error"]["code"], "script_exhausted")

    def test_disconnect_cuts_the_stream(self):
        with ModelServer(script=[{"text": "cut here", "disconnect": True}]) as server:
            with self.assertRaises((http.client.IncompleteRead, ConnectionError)):
                chat(server)

    def test_bad_script_is_refused(self):
        with ModelServer() as server:
            status, body = server.call("POST", "/_control/script", [{"txet": "typo"}])
        self.assertEqual(status, 400)
        self.assertIn("unknown keys", body["error"]["message"])


class StallTest(unittest.TestCase):
    def test_named_stall_holds_the_stream_until_released(self):
        script = [{"text": "after the stall", "stall": {"release": "gate", "afterChunks": 1}}]
        with ModelServer(script=script) as server:
            connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=DEADLINE_S)
            connection.request("POST", "/v1/chat/completions",
                               json.dumps({"model": "m", "stream": True, "messages": []}))
            response = connection.getresponse()
            first = response.read1()  # the role chunk comes before the stall
            self.assertIn(b'"role": "assistant"', first)

            rest = {}
            reader = threading.Thread(target=lambda: rest.setdefault("raw", response.read()))
            reader.start()
            reader.join(0.3)
            self.assertTrue(reader.is_alive(), "the stream went on before it was released")
            server.release("gate")
            reader.join(DEADLINE_S)
            self.assertFalse(reader.is_alive())
            connection.close()
        pieces = [d.get("content", "") for d in deltas(sse_data(first + rest["raw"]))]
        self.assertEqual("".join(pieces), "after the stall")

    def test_timed_stall_ends_by_itself(self):
        with ModelServer(script=[{"text": "late", "stall": {"seconds": 0.5, "beforeHeaders": True}}]) as server:
            started = time.monotonic()
            status, _, raw = chat(server)
            self.assertGreaterEqual(time.monotonic() - started, 0.5)
        self.assertEqual(status, 200)
        self.assertEqual(finish_reasons(sse_data(raw)), ["stop"])


class RecordingTest(unittest.TestCase):
    def test_requests_are_recorded_and_the_script_can_be_replaced(self):
        with ModelServer(script={"replies": [{"text": "one"}], "models": ["m1", "m2"]}) as server:
            chat(server, body={"messages": [{"role": "tool", "tool_call_id": "x", "content": "ok"}]})
            server.set_script([{"text": "two"}], append=True)
            server.set_script([{"text": "three"}])
            _, _, raw = chat(server)
            status, models = server.call("GET", "/v1/models")
            recorded = server.requests()

        self.assertEqual("".join(d.get("content", "") for d in deltas(sse_data(raw))), "three")
        self.assertEqual(status, 200)
        self.assertEqual([m["id"] for m in models["data"]], ["m1", "m2"])
        self.assertEqual([r["path"] for r in recorded], ["/v1/chat/completions"] * 2)
        self.assertEqual(recorded[0]["headers"]["authorization"], "Bearer dummy")
        self.assertEqual(recorded[0]["body"]["messages"][0]["tool_call_id"], "x")
        self.assertEqual([r["index"] for r in recorded], [0, 1])


class LifetimeTest(unittest.TestCase):
    def test_stops_when_stdin_closes(self):
        server = ModelServer().start()
        # stop() closes stdin and kills only past its deadline, which would give -9.
        self.assertEqual(server.stop(timeout_s=DEADLINE_S), 0)

    def test_stops_when_its_parent_dies(self):
        # A parent that starts the server (stdin not a pipe) and then exits at once.
        launcher = (
            "import subprocess, sys\n"
            "p = subprocess.Popen([sys.executable, sys.argv[1]], stdin=subprocess.DEVNULL,"
            " stdout=subprocess.PIPE)\n"
            "print(p.pid, p.stdout.readline().decode().strip(), flush=True)\n")
        output = subprocess.run([sys.executable, "-c", launcher, SERVER_PATH], capture_output=True,
                                timeout=DEADLINE_S, check=True).stdout.decode().split()
        pid = int(output[0])
        self.assertEqual(output[1], "PORT")
        wait_until(lambda: process_gone(pid), what="the orphaned server to stop")

    def test_stops_after_its_maximum_lifetime(self):
        process = subprocess.Popen([sys.executable, SERVER_PATH, "--max-lifetime", "0.5"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        try:
            self.assertTrue(process.stdout.readline().startswith(b"PORT "))
            self.assertEqual(process.wait(DEADLINE_S), 0)
        finally:
            process.kill()
            process.wait()
            process.stdout.close()


if __name__ == "__main__":
    unittest.main()
