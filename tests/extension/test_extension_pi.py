"""The extension bundle inside the real pinned pi, in RPC mode, against the mock model server.

The test plays the host: it checks every envelope's code with the session key, answers
permission requests and workflow operations as the host would, and reads what the tools did.
One session runs four scripted shell calls: a bare "Allow" (which grants nothing under a host),
an "Allow: ..." (which runs the command under the supervisor, registered with the host), a
"Deny: ..." with the user's words and a "Blocked: ..." from the host's policy.
"""

import hashlib
import hmac
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from model_server.client import ModelServer  # noqa: E402
from test_pi_agent import PiNotInstalled, PiProcess, locate_pi  # noqa: E402

# The bundle as the build writes it, which is what the application installs; the sources
# (through pi's TypeScript loader) when run by hand outside the build.
ENTRY = os.environ.get("QUORVEL_EXTENSION_ENTRY") or os.path.join(ROOT, "resources", "extension", "extension.ts")
KEY = "5c0ffee0-0000-4000-8000-000000000001" "5c0ffee0-0000-4000-8000-000000000002"
PROVIDER = "mock"
MODEL = "mock-model"
DEADLINE_S = 90.0


def open_envelope(text):
    envelope = json.loads(text)
    expected = hmac.new(KEY.encode(), f"{envelope['sequence']}:{envelope['payload']}".encode(),
                        hashlib.sha256).hexdigest()
    if envelope.get("quorvel") != "control" or envelope.get("mac") != expected:
        raise AssertionError(f"envelope not signed with the session key: {text}")
    return envelope["sequence"], json.loads(envelope["payload"])


def bash_call(call_id, command):
    return {"toolCalls": [{"id": call_id, "name": "bash", "arguments": {"command": command}}]}


class ExtensionInPiTest(unittest.TestCase):
    def setUp(self):
        package_dir = os.environ.get("QUORVEL_PI_PACKAGE_DIR") or os.path.join(ROOT, "build", "pi-package")
        try:
            self.node, self.pi_entry = locate_pi(package_dir)
        except PiNotInstalled as error:
            self.fail(str(error))
        self.root = tempfile.mkdtemp(prefix="quorvel-extension-pi-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.dirs = {name: os.path.join(self.root, name) for name in ("home", "agent", "work", "tmp", "launch")}
        for path in self.dirs.values():
            os.mkdir(path)
        self.key_file = os.path.join(self.dirs["launch"], "bridge")
        with open(self.key_file, "w", encoding="utf-8") as handle:
            handle.write(KEY)
        self.providers_file = os.path.join(self.dirs["launch"], "providers")
        with open(self.providers_file, "w", encoding="utf-8") as handle:
            json.dump([], handle)

    def start(self, script, definitions=None, model=(PROVIDER, MODEL), extra_args=()):
        """`definitions`, given the mock server's address, gives the custom providers handed over."""
        server = ModelServer(script=script).start()
        self.addCleanup(server.stop)
        if definitions:
            with open(self.providers_file, "w", encoding="utf-8") as handle:
                json.dump(definitions(server.base_url), handle)
        models = {"providers": {PROVIDER: {"baseUrl": server.base_url, "api": "openai-completions", "apiKey": "dummy",
                                           "models": [{"id": MODEL, "name": "Mock model", "reasoning": False}]}}}
        settings = {"retry": {"enabled": False}, "defaultProvider": PROVIDER, "defaultModel": MODEL}
        for name, value in (("models.json", models), ("settings.json", settings)):
            with open(os.path.join(self.dirs["agent"], name), "w", encoding="utf-8") as handle:
                json.dump(value, handle)
        self.child_dir = os.path.join(self.dirs["home"], "context", "task-1", "agents")
        context = {"taskId": "task-1", "notesDir": os.path.join(self.dirs["home"], "context", "task-1", "notes"),
                   "childSessionDir": self.child_dir,
                   "projectNotesWritable": True, "projectHistoryAvailable": True, "historyFiles": [], "enabled": True}
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.dirs["home"],
            "TMPDIR": self.dirs["tmp"],
            "LANG": "C.UTF-8",
            "PI_CODING_AGENT_DIR": self.dirs["agent"],
            "PI_OFFLINE": "1",
            "QUORVEL_PERMISSION_MODE": "auto",
            "QUORVEL_WORKFLOW_BRIDGE_FILE": self.key_file,
            "QUORVEL_PROVIDERS_FILE": self.providers_file,
            "QUORVEL_CONTEXT": json.dumps(context),
            "QUORVEL_MEMORY": json.dumps({"hosted": False, "available": False, "legacyPrefix": "legacy/0123456789ab/",
                                          "repositories": [], "missed": None, "waitedMs": None}),
            "GITHUB_TOKEN": "ghp_not_for_the_model",
            "JITI_DEBUG": "1",
        }
        pi = PiProcess([self.node, self.pi_entry, "--mode", "rpc", "--provider", model[0], "--model", model[1],
                        *extra_args, "--extension", ENTRY], cwd=self.dirs["work"], env=env)
        self.addCleanup(pi.close)
        return server, pi

    @unittest.skipUnless(ENTRY.endswith(".mjs"), "the host module is written by the build")
    def test_the_host_module_takes_the_exports_of_the_running_pis_own_package(self):
        host = os.path.join(os.path.dirname(ENTRY), "pi-host.mjs")
        index = os.path.join(os.path.dirname(os.path.realpath(self.pi_entry)), "index.js")
        linked = os.path.join(self.root, "pi")
        os.symlink(self.pi_entry, linked)
        lonely = os.path.join(self.dirs["work"], "cli.js")
        with open(lonely, "w", encoding="utf-8") as handle:
            handle.write("")
        probe = ("import { pathToFileURL } from 'node:url';"
                 "try {"
                 f"  const host = await import(pathToFileURL({json.dumps(host)}).href);"
                 f"  const own = await import(pathToFileURL({json.dumps(index)}).href);"
                 "  const names = Object.keys(host);"
                 "  console.log(JSON.stringify({names, same: names.every((name) => host[name] === own[name])}));"
                 "} catch (error) { console.log(JSON.stringify({error: error.message})); }")
        # pi's entry as npm links it, as the package holds it, and a script with no package beside it.
        for script, expected in ((linked, "same"), (self.pi_entry, "same"), (lonely, "error")):
            with self.subTest(script=script):
                out = subprocess.run([self.node, "--input-type=module", "-e", probe, script],
                                     capture_output=True, text=True, timeout=60, check=True)
                answer = json.loads(out.stdout.strip().splitlines()[-1])
                if expected == "same":
                    self.assertIn("createAgentSession", answer.get("names", []), answer)
                    self.assertTrue(answer["same"], answer)
                else:
                    self.assertIn(f"not found beside its entry script {script}", answer.get("error", ""), answer)

    def test_permission_answers_and_the_supervised_shell(self):
        run = "echo ran > ran.txt; env > env.txt; git config --get safe.bareRepository > git.txt; ps -o pgid= -p $$ > pgid.txt"
        script = [
            bash_call("bare", "echo bare > bare.txt"),
            bash_call("allowed", run),
            bash_call("denied", "echo no > denied.txt"),
            bash_call("blocked", "echo no > blocked.txt"),
            {"text": "All four calls are done."},
        ]
        server, pi = self.start(script)
        permission_answers = {
            "bare": "Allow",
            "allowed": "Allow: the user allowed it once",
            "denied": "Deny: not today",
            "blocked": "Blocked: quorvel blocked bash: the host's policy refuses it.",
        }
        pi.send({"id": "prompt-1", "type": "prompt", "message": "Run the four commands."})
        sequences, permissions, operations, notices, registered = [], [], [], [], []
        while True:
            record = pi.next_matching(lambda r: r.get("type") in ("extension_ui_request", "agent_settled", "extension_error"),
                                      DEADLINE_S, "the run's end")
            if record["type"] == "agent_settled":
                break
            self.assertNotEqual(record["type"], "extension_error", record)
            method = record["method"]
            if method == "notify":
                sequence, payload = open_envelope(record["message"])
                sequences.append(sequence)
                notices.append(payload["quorvel"])
                continue
            self.assertEqual(method, "select", record)
            sequence, payload = open_envelope(record["title"])
            sequences.append(sequence)
            if payload["quorvel"] == "permission":
                self.assertEqual(record["options"], ["Allow", "Deny"])
                permissions.append(payload)
                value = permission_answers[payload["callId"]]
            else:
                self.assertEqual(payload["quorvel"], "workflow")
                self.assertEqual(record["options"], ["Continue"])
                self.assertEqual(record.get("timeout"), 600000)
                operations.append((payload["op"], payload.get("callId")))
                if payload["op"] == "process_register":
                    pid = payload["pid"]
                    registered.append(pid)
                    # The leader exists and leads its own group before the command is written.
                    self.assertEqual(os.getpgid(pid), pid)
                    self.assertFalse(os.path.exists(os.path.join(self.dirs["work"], "ran.txt")))
                value = json.dumps({"guard": {"allowed": True}, "release": {"allowed": True},
                                    "process_register": {"registered": True},
                                    "process_finish": {"finished": True}}.get(payload["op"], {}))
            pi.send({"type": "extension_ui_response", "id": record["id"], "value": value})

        self.assertEqual(sequences, sorted(sequences))
        self.assertEqual(len(set(sequences)), len(sequences))
        self.assertEqual(notices[:2], ["subagent_registry", "background_job"], "registries reset at session start")
        self.assertIn("context_breakdown", notices)
        self.assertEqual([p["callId"] for p in permissions], ["bare", "allowed", "denied", "blocked"])
        first = permissions[0]
        self.assertEqual((first["tool"], first["mode"], first["v"], first["summary"], first["cwd"]),
                         ("bash", "auto", 1, "echo bare > bare.txt", self.dirs["work"]))
        self.assertEqual(operations, [("guard", "allowed"), ("process_register", None), ("process_finish", None),
                                      ("release", "allowed")])

        ends = {e["toolCallId"]: e for e in pi.seen if e.get("type") == "tool_execution_end"}
        text = {call: "".join(part.get("text", "") for part in ends[call]["result"]["content"]) for call in ends}
        self.assertTrue(ends["bare"]["isError"])
        self.assertIn("The user did not allow bash.", text["bare"])
        self.assertFalse(ends["allowed"]["isError"], text["allowed"])
        self.assertIn("The user did not allow bash. They said: not today", text["denied"])
        self.assertIn("quorvel blocked bash: the host's policy refuses it.", text["blocked"])
        work = self.dirs["work"]
        self.assertEqual(sorted(os.listdir(work)), ["env.txt", "git.txt", "pgid.txt", "ran.txt"])

        with open(os.path.join(work, "env.txt"), encoding="utf-8") as handle:
            names = [line.split("=", 1)[0] for line in handle.read().splitlines() if "=" in line]
        self.assertFalse([n for n in names if n.upper().startswith("QUORVEL_")], names)
        self.assertNotIn("GITHUB_TOKEN", names)
        with open(os.path.join(work, "git.txt"), encoding="utf-8") as handle:
            self.assertEqual(handle.read().strip(), "explicit")
        with open(os.path.join(work, "pgid.txt"), encoding="utf-8") as handle:
            self.assertEqual(int(handle.read().strip()), registered[0])
        # The secrets' files are gone once the extension has read them.
        self.assertFalse(os.path.exists(self.key_file))
        self.assertFalse(os.path.exists(self.providers_file))
        # pi imports the built bundle as it is: its TypeScript transform never loads.
        if ENTRY.endswith(".mjs"):
            self.assertEqual([line for line in pi.stderr_lines if "[transpile]" in line], [])
            self.assertTrue([line for line in pi.stderr_lines if "[native]" in line and ENTRY in line])

        # The model sees the context tools, but not new_context: it is offered only once the host
        # has turned fresh windows on (this test never does).
        tools = {tool["function"]["name"] for tool in server.chat_requests()[0]["body"].get("tools", [])}
        self.assertTrue({"notes", "history", "get_context_remaining", "ask_user_question", "update_plan",
                         "next_step", "workflow", "agent", "subagent", "workspace_memory"} <= tools, tools)
        self.assertNotIn("new_context", tools)
        system = server.chat_requests()[0]["body"]["messages"][0]["content"]
        self.assertIn("## Context self-management (quorvel)", json.dumps(system))


    def play_host(self, pi, permission="Allow: the user allowed it once", until="agent_settled"):
        """Answers every request as the host would until `until`; returns the opened payloads."""
        payloads = []
        while True:
            record = pi.next_matching(lambda r: r.get("type") in ("extension_ui_request", until, "extension_error"),
                                      DEADLINE_S, until)
            self.assertNotEqual(record["type"], "extension_error", record)
            if record["type"] == until:
                return payloads
            text = record.get("title") if record["method"] == "select" else record.get("message")
            _, payload = open_envelope(text)
            payloads.append(payload)
            if record["method"] != "select":
                continue
            if payload["quorvel"] == "permission":
                value = permission
            else:
                value = json.dumps({"guard": {"allowed": True}, "release": {"allowed": True},
                                    "process_register": {"registered": True},
                                    "process_finish": {"finished": True}}.get(payload["op"], {}))
            pi.send({"type": "extension_ui_response", "id": record["id"], "value": value})

    def test_fresh_windows_reported_before_the_handshake_and_started_by_new_context(self):
        script = [
            {"toolCalls": [{"id": "fresh-1", "name": "new_context", "arguments": {"handoff": "Step two: the grammar."}}]},
            {"text": "Going on in the fresh window."},
        ]
        server, pi = self.start(script)
        pi.send({"id": "state-1", "type": "get_state"})
        pi.response("state-1")
        # The features come before pi answers anything, so the host has them for its decision.
        answered = next(i for i, r in enumerate(pi.seen) if r.get("type") == "response")
        features = [open_envelope(r["message"])[1] for r in pi.seen[:answered]
                    if r.get("type") == "extension_ui_request" and r.get("method") == "notify"
                    and "context_features" in r["message"]]
        self.assertEqual(len(features), 1)
        self.assertEqual((features[0]["nativeContextWindows"], features[0]["contextPolicyCount"],
                          features[0]["contextPolicyConfigurable"], features[0]["contextWindowState"]),
                         (2, 1, True, None))
        self.assertTrue({"new_context", "get_context_remaining", "notes", "history"} <= set(features[0]["activeTools"]))
        pi.send({"id": "policy-1", "type": "prompt", "message": '/quorvel-context-windows {"enabled":true}'})
        self.assertEqual(pi.response("policy-1")["data"], {"disposition": "handled"})

        pi.send({"id": "prompt-1", "type": "prompt", "message": "Finish step one, then hand over."})
        self.play_host(pi)
        appended = [e["entry"] for e in pi.seen if e.get("type") == "entry_appended" and e["entry"].get("type") == "compaction"]
        self.assertEqual(len(appended), 1)
        window = appended[0]["details"]["quorvelWindow"]
        self.assertEqual((window["trigger"], window["previousWindowId"], window["handoff"]),
                         ("explicit", "initial", "Step two: the grammar."))
        self.assertEqual(appended[0]["firstKeptEntryId"], appended[0]["id"])
        self.assertFalse([e for e in pi.seen if e.get("type") == "compaction_start"])
        # The answer's request holds the fresh window alone: pi's prompt and the hand-off.
        requests = server.chat_requests()
        self.assertEqual(len(requests), 2)
        self.assertIn("new_context", {t["function"]["name"] for t in requests[0]["body"]["tools"]})
        messages = requests[1]["body"]["messages"]
        self.assertEqual([m["role"] for m in messages], ["system", "user"])
        self.assertIn("Step two: the grammar.", json.dumps(messages[1]))
        self.assertNotIn("Finish step one", json.dumps(messages[1]))

    def test_a_writing_subagent_asks_through_the_session_and_relays_its_work(self):
        script = [
            {"toolCalls": [{"id": "sub-1", "name": "agent", "arguments": {
                "description": "write the marker", "prompt": "Write marker.txt.", "write_access": True}}]},
            bash_call("inner-1", "echo nested > marker.txt"),
            {"text": "The marker is written."},
            {"text": "The subagent wrote the marker."},
        ]
        _, pi = self.start(script)
        pi.send({"id": "prompt-1", "type": "prompt", "message": "Delegate the marker."})
        payloads = self.play_host(pi)
        turn_guard = [p for p in payloads if p.get("op") == "guard" and p.get("tool") == "agent"]
        self.assertEqual([(p["callId"], p["executionId"]) for p in turn_guard], [("agent:sub-1", None)])
        asked = [p for p in payloads if p["quorvel"] == "permission"]
        self.assertEqual([(p["tool"], p["callId"], p["agent"], p["agentLabel"]) for p in asked],
                         [("bash", "inner-1", "sub-1", "write the marker")])
        inner_guard = [p for p in payloads if p.get("op") == "guard" and p.get("tool") == "bash"]
        self.assertEqual(inner_guard[0]["executionId"], "sub-1")
        self.assertEqual([p["op"] for p in payloads if p.get("op", "").startswith("process_")],
                         ["process_register", "process_finish"])
        self.assertTrue(os.path.exists(os.path.join(self.dirs["work"], "marker.txt")))

        relays = []
        for event in pi.seen:
            if event.get("type") == "tool_execution_update" and event.get("toolCallId") == "sub-1":
                content = event["partialResult"]["content"]
                relays.append(json.loads(content[-1]["text"]))
        kinds = [r["kind"] for r in relays]
        self.assertTrue(all(r["quorvel"] == "subagent" for r in relays))
        for kind in ("tool_start", "tool_end", "text", "usage", "terminal"):
            self.assertIn(kind, kinds)
        self.assertEqual(kinds[-1], "terminal")
        self.assertEqual(relays[-1]["status"], "completed")
        end = next(e for e in pi.seen if e.get("type") == "tool_execution_end" and e["toolCallId"] == "sub-1")
        self.assertFalse(end["isError"], end)
        self.assertEqual(end["result"]["content"][0]["text"], "The marker is written.")

    def test_a_workflow_reader_over_its_token_budget_is_steered_then_stopped(self):
        usage = {"prompt_tokens": 100, "completion_tokens": 10}
        script = [
            {"toolCalls": [{"id": "wf-1", "name": "workflow", "arguments": {"goal": "Why does the parser fail?"}}]},
            {"toolCalls": [{"id": "r-1", "name": "read", "arguments": {"path": "a.txt"}}], "usage": usage},
            {"toolCalls": [{"id": "r-2", "name": "read", "arguments": {"path": "b.txt"}}], "usage": usage},
            {"text": "The workflow has run."},
        ]
        _, pi = self.start(script)
        ticket = {"id": "ticket-1", "stage": "research", "maxTokens": 100, "timeoutMs": 60000,
                  "branches": [{"id": "b1", "title": "Parser", "goal": "Read the parser.", "tokenBudget": 50}]}
        pi.send({"id": "prompt-1", "type": "prompt", "message": "Investigate."})
        seen, results = [], []
        while True:
            record = pi.next_matching(lambda r: r.get("type") in ("extension_ui_request", "agent_settled", "extension_error"),
                                      DEADLINE_S, "the run's end")
            self.assertNotEqual(record["type"], "extension_error", record)
            if record["type"] == "agent_settled":
                break
            if record["method"] != "select":
                continue
            _, payload = open_envelope(record["title"])
            seen.append(payload)
            op = payload.get("op")
            if op in ("start", "resume"):
                reply = {"runId": "run-7", "status": "running", "ticket": ticket}
            elif op == "next":
                results.append(payload["result"])
                reply = {"runId": "run-7", "status": "completed", "delivered": False, "reason": None}
            elif op == "pulse":
                reply = {"status": "running"}
            elif op == "trace":
                reply = {"recorded": True}
            else:
                reply = {"allowed": True, "readOnly": True} if op == "guard" else {}
            pi.send({"type": "extension_ui_response", "id": record["id"], "value": json.dumps(reply)})

        ops = [p.get("op") for p in seen if p["quorvel"] == "workflow"]
        self.assertEqual(ops[0], "start")
        self.assertEqual(ops[-1], "detach")
        self.assertEqual(seen[0]["start"], {"goal": "Why does the parser fail?"})
        self.assertEqual(len(results), 1)
        branch = results[0]["branches"][0]
        self.assertEqual(branch["status"], "failed", results[0])
        self.assertIn("The subagent exceeded its token budget.", branch["text"])
        traces = [p["event"] for p in seen if p.get("op") == "trace"]
        self.assertTrue(all(t["executionId"] == "ticket-1" for t in traces))
        overrun = [t for t in traces if t.get("event") == "budget_overrun"]
        self.assertEqual(len(overrun), 1, traces)
        self.assertRegex(overrun[0]["text"], r"^Reply overran the allowance by \d+ tokens$")
        end = next(e for e in pi.seen if e.get("type") == "tool_execution_end" and e["toolCallId"] == "wf-1")
        self.assertEqual(end["result"]["content"][0]["text"], "Workflow completed. Open Orchestration for its evidence.")

    def test_a_workflow_command_drives_its_run_with_entry_command(self):
        _, pi = self.start([])
        start = {"goal": "Triage the flaky test", "workflow": "default"}
        pi.send({"id": "wf", "type": "prompt", "message": "/quorvel-workflow " + json.dumps(start, separators=(",", ":"), sort_keys=True)})
        ops = []
        while not ops or ops[-1]["op"] != "detach":
            record = pi.next_matching(lambda r: r.get("type") == "extension_ui_request" and r.get("method") == "select",
                                      DEADLINE_S, "a workflow request")
            _, payload = open_envelope(record["title"])
            ops.append(payload)
            reply = {"runId": "run-9", "status": "completed", "delivered": True, "reason": "Triaged."} if payload["op"] == "start" else {"recorded": True}
            pi.send({"type": "extension_ui_response", "id": record["id"], "value": json.dumps(reply)})
        self.assertEqual([(p["op"], p["entry"]) for p in ops], [("start", "command"), ("detach", "command")])
        self.assertEqual(ops[0]["start"], start)
        self.assertEqual(ops[1]["runId"], "run-9")

    def test_a_named_subagent_runs_its_first_turn_in_its_own_session_file(self):
        # The parent's next request and the subagent's first one race for the script; both get text.
        script = [
            {"toolCalls": [{"id": "spawn-1", "name": "subagent", "arguments": {
                "action": "spawn", "name": "Helper", "prompt": "Say hello."}}]},
            {"text": "reply one"},
            {"text": "reply two"},
        ]
        _, pi = self.start(script)
        pi.send({"id": "prompt-1", "type": "prompt", "message": "Start a helper."})
        payloads = self.play_host(pi)
        rows = [p for p in payloads if p["quorvel"] == "subagent_registry" and p["kind"] == "entry"]
        deadline = DEADLINE_S
        while not rows or rows[-1]["state"] != "idle":
            record = pi.next_matching(lambda r: r.get("type") == "extension_ui_request" and r.get("method") == "notify",
                                      deadline, "the subagent's idle snapshot")
            _, payload = open_envelope(record["message"])
            if payload["quorvel"] == "subagent_registry" and payload["kind"] == "entry":
                rows.append(payload)
        self.assertEqual(rows[0]["state"], "starting")
        self.assertIn("busy", [r["state"] for r in rows])
        last = rows[-1]
        self.assertRegex(last["handle"], r"^[0-9a-f]{8}$")
        self.assertEqual((last["name"], last["turns"], last["queued"], last["writing"]), ("Helper", 1, 0, False))
        self.assertIn(last["lastText"], ("reply one", "reply two"))
        self.assertTrue([name for name in os.listdir(self.child_dir) if name.endswith(".jsonl")], "the child session file")

    def test_a_custom_providers_definition_reaches_pi_with_its_reasoning_switches(self):
        # A definition in the form the host writes: a reasoning model of the OpenAI completions
        # API that wants its reasoning sent back, offering "low" and "high" only.
        def definitions(base_url):
            levels = {"minimal": None, "low": "low", "medium": None, "high": "high", "xhigh": None, "max": None}
            return [{"name": "own", "api": "openai-completions", "baseUrl": base_url + "//", "apiKey": "own-key",
                     "models": [{"id": "thinker", "name": "Thinker", "reasoning": True, "thinkingLevelMap": levels,
                                 "adaptiveThinking": None, "reasoningReplay": True, "input": ["text"],
                                 "contextWindow": 128000, "maxTokens": 32000}]}]

        server, pi = self.start([{"text": "One."}, {"text": "Two."}], definitions, ("own", "thinker"),
                                ("--thinking", "high"))
        for number, prompt in enumerate(("First.", "Second.")):
            pi.send({"id": f"prompt-{number}", "type": "prompt", "message": prompt})
            self.play_host(pi)
        first, second = server.chat_requests()
        self.assertEqual(first["body"]["model"], "thinker")
        self.assertEqual(first["body"].get("reasoning_effort"), "high")
        # The earlier reply goes back with its (here empty) reasoning.
        replayed = [m for m in second["body"]["messages"] if m["role"] == "assistant"]
        self.assertEqual([(m.get("content"), m.get("reasoning_content")) for m in replayed], [("One.", "")])

    def test_host_controls_are_answered_with_signed_results(self):
        _, pi = self.start([])
        controls = [
            ("/quorvel-subagent", {"action": "stop", "handle": "deadbeef", "requestId": "req-1"}),
            ("/quorvel-subagent", {"action": "dance", "handle": "deadbeef", "requestId": "req-2"}),
            ("/quorvel-background", {"action": "background", "callId": "nope", "requestId": "req-3"}),
            ("/quorvel-background", {"action": "pause", "requestId": "req-4"}),
        ]
        results = []
        for number, (command, control) in enumerate(controls):
            pi.send({"id": f"c{number}", "type": "prompt", "message": f"{command} {json.dumps(control)}"})
            while len(results) <= number:
                record = pi.next_matching(lambda r: r.get("type") == "extension_ui_request" and r.get("method") == "notify"
                                          and r.get("message", "").startswith('{"quorvel":"control"'), DEADLINE_S, "a control result")
                _, payload = open_envelope(record["message"])
                if payload["quorvel"] == "subagent_control_result":
                    results.append(payload)
        self.assertEqual([(r["requestId"], r["ok"], r.get("error")) for r in results], [
            ("req-1", False, "Unknown subagent: deadbeef"),
            ("req-2", False, "That subagent control is not one quorvel sends."),
            ("req-3", False, "That call is not running, or has already finished."),
            ("req-4", False, "That background control is not one quorvel sends."),
        ])


if __name__ == "__main__":
    unittest.main()
