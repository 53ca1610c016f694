// The interface's pure parts, compiled from ui/src with the interface's own
// TypeScript: the folding of agent events into the conversation, git's
// conflict blocks, the blocks of a streaming reply and the prompt editor's
// own undo steps.
import { before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after } from "node:test";
import { pathToFileURL } from "node:url";

const ui = path.join(import.meta.dirname, "..", "..", "ui");
const m = {};
let out;

before(async () => {
  out = mkdtempSync(path.join(os.tmpdir(), "quorvel-ui-units-"));
  const sources = ["src/areas/sessions/conversation.ts", "src/areas/sessions/transcript.ts", "src/areas/sessions/early_titles.ts", "src/areas/git/conflicts.ts", "src/components/streaming.ts", "src/components/reply_pictures.ts", "src/areas/sessions/edit_steps.ts", "src/areas/git/pr_mark_rules.ts"];
  execFileSync(
    path.join(ui, "node_modules", ".bin", "tsc"),
    ["--outDir", out, "--rootDir", path.join(ui, "src"), "--module", "es2022", "--target", "es2022", "--moduleResolution", "bundler", "--skipLibCheck", "--jsx", "react-jsx", ...sources.map((s) => path.join(ui, s))],
    { cwd: ui, stdio: "inherit" },
  );
  writeFileSync(path.join(out, "package.json"), '{"type":"module"}');
  // The bundler resolves imports without an extension; Node needs it.
  for (const file of readdirSync(out, { recursive: true }).filter((f) => f.endsWith(".js"))) {
    const full = path.join(out, file);
    writeFileSync(full, readFileSync(full, "utf8").replace(/(from\s+"\.{1,2}\/[^"]+?)(?<!\.js)"/g, '$1.js"'));
  }
  for (const [name, file] of [["conversation", "areas/sessions/conversation.js"], ["transcript", "areas/sessions/transcript.js"], ["earlyTitles", "areas/sessions/early_titles.js"], ["conflicts", "areas/git/conflicts.js"], ["streaming", "components/streaming.js"], ["replyPictures", "components/reply_pictures.js"], ["editSteps", "areas/sessions/edit_steps.js"], ["prMarks", "areas/git/pr_mark_rules.js"]])
    m[name] = await import(pathToFileURL(path.join(out, file)).href);
});
after(() => rmSync(out, { recursive: true, force: true }));

let seq = 0;
const ev = (payload, extra = {}) => ({ id: `e${seq}`, sessionId: "s", harness: "pi", seq: seq++, ts: "", turnId: null, subagent: null, payload, ...extra });
const fold = (payloads) => payloads.reduce((c, p) => m.conversation.applyEvent(c, ev(p)), m.conversation.emptyConversation());
const block = (index) => ({ messageId: "m", index });

describe("the prompt editor's steps", () => {
  // Each case: changes as [text, typed, at ms], then the moves, then the text after each move.
  const cases = [
    ["typing in quick succession is one step", [["F", true, 0], ["Fi", true, 300], ["Fix", true, 600]], ["undo", "undo"], ["", null]],
    ["a pause in typing starts a step", [["Fix", true, 0], ["Fix it", true, 2000]], ["undo", "undo"], ["Fix", ""]],
    ["what the page puts in is a step of its own", [["Look at @mat", true, 0], ["Look at @src/math.js ", false, 100], ["", false, 200]], ["undo", "undo", "redo", "redo", "redo"], ["Look at @src/math.js ", "Look at @mat", "Look at @src/math.js ", "", null]],
    ["a change back to an earlier text is a step of its own", [["one", true, 0], ["one two", false, 100], ["one", false, 200]], ["undo", "undo", "redo"], ["one two", "one", "one two"]],
  ];
  for (const [name, changes, moves, after] of cases)
    test(name, () => {
      const history = new m.editSteps.EditHistory("");
      for (const [text, typed, at] of changes) history.record(text, text.length, typed, at);
      assert.deepEqual(moves.map((move) => history[move]()?.text ?? null), after);
    });

  test("a new change after an undo leaves nothing to redo", () => {
    const history = new m.editSteps.EditHistory("");
    history.record("a", 1, false, 0);
    history.record("ab", 2, false, 10);
    assert.equal(history.undo().text, "a");
    history.record("ac", 2, true, 20);
    assert.equal(history.redo(), null);
    assert.equal(history.undo().text, "a");
  });
});

describe("the conversation folded from agent events", () => {
  test("the live preview takes only its own block's pieces and ends with that block's finished text", () => {
    let c = fold([
      { type: "delta", delta: "block_start", block: block(1), blockType: { type: "text" } },
      { type: "delta", delta: "text_delta", block: block(1), text: "Hel" },
      { type: "delta", delta: "text_delta", block: block(0), text: "dropped" },
      { type: "delta", delta: "text_delta", block: block(1), text: "lo" },
    ]);
    assert.equal(c.preview.text, "Hello");
    assert.equal(c.rows.length, 0);
    const other = m.conversation.applyEvent(c, ev({ type: "reasoning", block: block(1), text: "thought" }));
    assert.equal(other.preview?.text, "Hello", "a reasoning block does not end a text preview");
    c = m.conversation.applyEvent(c, ev({ type: "assistant_text", block: block(1), text: "Hello" }));
    assert.equal(c.preview, null);
    assert.deepEqual(c.rows.map((r) => [r.kind, r.text]), [["assistant", "Hello"]]);
  });

  test("a tool call is one row from start to result, and a subagent's own stream stays out", () => {
    const c = [
      ev({ type: "tool_call_started", callId: "c1", name: "bash", toolType: "shell", input: { command: "ls" } }),
      ev({ type: "assistant_text", block: null, text: "inside" }, { subagent: { id: "a1", label: null } }),
      ev({ type: "tool_call_completed", callId: "c1", result: { text: "file", isError: false } }),
      ev({ type: "tool_call_completed", callId: "c9", result: { text: "orphan", isError: true } }),
    ].reduce((acc, e) => m.conversation.applyEvent(acc, e), m.conversation.emptyConversation());
    assert.deepEqual(c.rows.map((r) => [r.kind, r.callId, r.result?.text]), [["tool", "c1", "file"], ["tool", "c9", "orphan"]]);
  });

  test("a call id the agent uses again in a later turn is a call of its own, live and read back", () => {
    const started = (callId, name, input) => ({ type: "tool_call_started", callId, name, toolType: name === "bash" ? "shell" : "file_edit", input });
    const done = (callId, text) => ({ type: "tool_call_completed", callId, result: { text, isError: false } });
    const turn = (...payloads) => [{ type: "turn_started" }, ...payloads, { type: "turn_completed", status: "success" }];
    const events = [
      ...turn(started("call_1", "bash", { command: "echo hi" }), done("call_1", "hi")),
      // Interrupted: its call never ended.
      ...turn(started("call_1", "write", { path: "src/hello.txt" }), done("call_1", "wrote"), started("call_2", "bash", { command: "sleep 9" })),
      ...turn(started("call_2", "read", { path: "a" }), started("call_2", "read", { path: "a", limit: 5 }), done("call_2", "text")),
      // A result after its call's turn ended stands alone in the next.
      { type: "turn_started" },
      done("call_1", "late"),
    ].map((p) => ev(p));
    const live = events.reduce((c, e) => m.conversation.applyEvent(c, e), m.conversation.emptyConversation());
    const read = m.conversation.conversationOf(events);
    for (const c of [live, read]) {
      const tools = c.rows.filter((r) => r.kind === "tool").map((r) => [r.callId, r.name, r.input?.command ?? r.input?.path ?? null, r.result?.text ?? null]);
      assert.deepEqual(tools, [
        ["call_1", "bash", "echo hi", "hi"],
        ["call_1", "write", "src/hello.txt", "wrote"],
        ["call_2", "bash", "sleep 9", null],
        ["call_2", "read", "a", "text"],
        ["call_1", "tool", null, "late"],
      ]);
      const ids = c.rows.map((r) => r.id);
      assert.equal(new Set(ids).size, ids.length, "each row keeps a key of its own");
    }
    assert.deepEqual(read.rows.find((r) => r.name === "read").input, { path: "a", limit: 5 }, "a start told again updates its running call");
  });

  test("the context meter reads the agent's breakdown once there is one, until the window it measured is gone", () => {
    const breakdown = (windowId, tokens) => ({
      type: "context_breakdown", model: "mock/m", contextWindow: 128000, windowId, windowNumber: 1, reserve: "rollover", lineAt: null, remindAt: null,
      categories: tokens.map((n, i) => ({ id: ["system", "tools", "messages"][i], tokens: n, count: null, items: [] })), hidden: null,
    });
    const usage = { type: "turn_completed", status: "success", usage: { totalTokens: 40, contextWindow: { usedTokens: 40, maxTokens: 128000 } } };
    const use = (payloads) => m.conversation.contextUse(fold(payloads));
    assert.deepEqual(use([usage]), { used: 40, max: 128000 });
    assert.deepEqual(use([breakdown("initial", [1800, 400, 44]), usage]), { used: 2244, max: 128000 });
    assert.deepEqual(use([breakdown("initial", [1800]), { type: "context_window_started", windowId: "initial", trigger: "manual" }]), { used: 1800, max: 128000 });
    assert.deepEqual(use([usage, breakdown("initial", [1800]), { type: "context_window_started", windowId: "w2", trigger: "manual" }]), { used: 40, max: 128000 });
    assert.deepEqual(use([usage, breakdown("initial", [1800]), { type: "context_compacted" }]), { used: 40, max: 128000 });
    assert.equal(fold([breakdown("initial", [5])]).breakdown.type, undefined, "the reading is kept without its tag");
  });

  test("a prompt's file mentions are pieces with their path in the prompt's folder", () => {
    const pieces = (text, cwd = "/repo") => m.conversation.promptPieces(text, cwd);
    const cases = [
      ["Look at @src/math.js, then @README.md.", [{ text: "Look at " }, { text: "@src/math.js", path: "src/math.js" }, { text: ", then " }, { text: "@README.md", path: "README.md" }, { text: "." }]],
      ["@./src/a.js", [{ text: "@./src/a.js", path: "src/a.js" }]],
      ["see @/repo/src/a.js", [{ text: "see " }, { text: "@/repo/src/a.js", path: "src/a.js" }]],
      ["outside @/etc/passwd and @../up.txt", [{ text: "outside @/etc/passwd and @../up.txt" }]],
      ["mail a@b.com or @ alone", [{ text: "mail a@b.com or @ alone" }]],
      ["two\n@x.ts\t@y.ts", [{ text: "two\n" }, { text: "@x.ts", path: "x.ts" }, { text: "\t" }, { text: "@y.ts", path: "y.ts" }]],
      ["(@src/b.js)", [{ text: "(@src/b.js)" }]],
    ];
    for (const [text, expected] of cases) {
      assert.deepEqual(pieces(text), expected, text);
      assert.equal(pieces(text).map((p) => p.text).join(""), text, "the pieces keep the text");
    }
    assert.deepEqual(pieces("@a.js", null), [{ text: "@a.js" }], "no folder, no link");
    assert.deepEqual(pieces("@/work/repo/a.js", "/work/repo/"), [{ text: "@/work/repo/a.js", path: "a.js" }]);
    const row = fold([{ type: "user_message", text: "@a.js", cwd: "/wt" }, { type: "user_message", text: "b", cwd: null }]).rows;
    assert.deepEqual(row.map((r) => r.cwd), ["/wt", null], "the prompt keeps the folder it was written against");
  });

  test("a sign-in banner per provider stays until that provider's sign-in is restored", () => {
    const notice = (provider, cause) => ({ type: "sign_in_notice", provider, label: provider === "openai" ? "OpenAI" : "xAI", cause });
    const banners = (payloads) => fold(payloads).signIns.map((b) => [b.provider, b.text, b.mend]);
    const expired = ["openai", "Your OpenAI sign-in expired: sign in again to keep using its models.", true];
    const unreachable = ["xai", "xAI's sign-in could not be renewed just now; the agent tries again on the next turn.", false];
    assert.deepEqual(banners([notice("openai", "expired"), notice("openai", "expired"), notice("xai", "unreachable")]), [expired, unreachable]);
    assert.deepEqual(banners([notice("openai", "expired"), notice("xai", "unreachable"), { type: "turn_completed", status: "success" }, notice("xai", "restored")]), [expired], "another provider's restoring leaves it");
    assert.deepEqual(banners([notice("openai", "unreachable"), notice("openai", "missing")]), [["openai", "OpenAI is not signed in on this computer.", true]], "a newer cause replaces the banner");
    assert.deepEqual(banners([notice("openai", "expired"), notice("openai", "restored")]), []);
    assert.deepEqual(banners([notice("openai", "restored")]), []);
    const c = fold([notice("openai", "expired")]);
    assert.equal(c.rows.length, 0, "no row in the conversation");
    const stored = (payloads) => m.conversation.conversationOf(payloads.map((p) => ev(p))).signIns.map((b) => b.provider);
    assert.deepEqual(stored([notice("openai", "expired"), notice("xai", "expired"), notice("openai", "restored")]), ["xai"], "read from the log alike");
  });

  test("a turn's end says what its reply amounts to, read live or from the log; a reading it does not know is left out", () => {
    const ended = { type: "turn_completed", status: "success" };
    const outcome = (kind) => ({ type: "turn_outcome", kind, confidence: 0.9 });
    const events = [ended, outcome("done"), { type: "user_message", text: "More" }, { type: "turn_started" }, ended, { type: "assistant_text", text: "x" }, outcome("needs_you"), ended, outcome("maybe")].map((p) => ev(p));
    const live = events.reduce((c, e) => m.conversation.applyEvent(c, e), m.conversation.emptyConversation());
    for (const c of [live, m.conversation.conversationOf(events)])
      assert.deepEqual(c.rows.filter((r) => r.kind === "turn").map((r) => r.outcome), ["done", "needs_you", null]);
    assert.equal(fold([outcome("done")]).rows.length, 0, "no turn to put it on");
  });

  test("a workflow skill the agent read says whether it applies to the session's model, naming the root model it needs", () => {
    const armed = (rootModel, sessionModel, on) => ({ type: "workflow_armed", workflow: "plan", rootModel, sessionModel, armed: on });
    const c = fold([armed("mock/big", "mock/big", true), armed("mock/big", "mock/small", false), armed("", null, false)]);
    assert.deepEqual(
      c.rows.map((r) => [r.tone, r.text]),
      [
        ["info", "Workflow “plan” armed: the session's model mock/big is its root model."],
        ["warning", "Workflow “plan” not armed: its root runs on mock/big, not on the session's model mock/small."],
        ["warning", "Workflow “plan” not armed: no workflow of that name is known (the session's model, which is not known here)."],
      ],
    );
  });

  test("the working indicator counts the tokens of the agent's current model request, from 0 at each new one", () => {
    const used = (totalTokens) => ({ type: "usage_update", totalTokens });
    const request = { type: "model_request_started" };
    const tokens = (...payloads) => fold([{ type: "turn_started" }, ...payloads]).requestTokens;
    assert.equal(tokens(request, used(1200)), 1200);
    assert.equal(tokens(request, used(1200), used(300)), 1500);
    assert.equal(tokens(request, used(1200), request), 0);
    const subagent = m.conversation.applyEvent(fold([request, used(40)]), ev(used(900), { subagent: { id: "a1", label: "scout" } }));
    assert.equal(subagent.requestTokens, 40, "a subagent's usage is its own");
  });

  test("jobs and named subagents follow their snapshots and resets", () => {
    const c = fold([
      { type: "background_job", kind: "entry", id: "j1", callId: "c1", tool: "bash", state: "running" },
      { type: "background_job", kind: "entry", id: "j2", callId: "c2", tool: "bash", state: "done" },
      { type: "background_job", kind: "reset" },
      { type: "background_job", kind: "entry", id: "j1", callId: "c1", tool: "bash", state: "failed" },
      { type: "subagent_registry", kind: "entry", handle: "0000000a", name: "scout", state: "busy", lastText: "first" },
      { type: "subagent_registry", kind: "entry", handle: "0000000a", name: "scout", state: "idle", lastText: null },
      { type: "subagent_registry", kind: "entry", handle: null, name: "x", state: "idle" },
    ]);
    assert.deepEqual(c.jobs.map((j) => [j.callId, j.state]), [["c1", "failed"], ["c2", "done"]]);
    assert.deepEqual(c.subagents.map((a) => [a.name, a.state, a.lastText]), [["scout", "idle", "first"]]);
    const reset = m.conversation.applyEvent(c, ev({ type: "background_job", kind: "reset" }));
    assert.deepEqual(reset.jobs.map((j) => j.state), ["failed", "done"]);
    assert.deepEqual(m.conversation.applyEvent(c, ev({ type: "subagent_registry", kind: "reset" })).subagents, []);
  });

  test("a subagent's row counts the tokens its usage reports, and keeps them when a later event has none", () => {
    const c = fold([
      { type: "subagent_started", agentId: "a1", label: "scout" },
      { type: "subagent_progress", agentId: "a1", usage: { inputTokens: 1200, outputTokens: 300 } },
      { type: "subagent_progress", agentId: "a1", lastTool: "read" },
      { type: "subagent_started", agentId: "a2", label: "quiet" },
      { type: "subagent_registry", kind: "entry", handle: "0000000b", name: "scout", state: "busy", totalTokens: 4200 },
      { type: "subagent_registry", kind: "entry", handle: "0000000b", name: "scout", state: "idle" },
    ]);
    assert.deepEqual(c.rows.map((r) => [r.label, r.tokens]), [["scout", 1500], ["quiet", null]]);
    const done = m.conversation.applyEvent(c, ev({ type: "subagent_completed", agentId: "a1", status: "completed", usage: { totalTokens: 2100, inputTokens: 1 } }));
    assert.equal(done.rows[0].tokens, 2100);
    assert.deepEqual(c.subagents.map((a) => [a.name, a.tokens]), [["scout", 4200]]);
  });

  test("a card waits until its decision, once however often it is announced", () => {
    const card = { type: "permission_requested", requestId: "r1", toolUseId: "r1", toolName: "write", input: {}, options: [] };
    let c = fold([card, card, { type: "questions_asked", requestId: "q1", toolUseId: "q1", questions: [] }]);
    assert.equal(c.permissions.length, 1);
    assert.equal(c.questions.length, 1);
    const fromSubagent = m.conversation.applyEvent(c, ev({ ...card, requestId: "r2", toolUseId: "r2" }, { subagent: { id: "a1", label: "scout" } }));
    assert.equal(fromSubagent.permissions.length, 2, "a subagent's card waits too");
    c = m.conversation.applyEvent(c, ev({ type: "permission_decided", requestId: "r1", toolUseId: "r1", behavior: "allow", label: "Allowed once" }));
    assert.equal(c.permissions.length, 0);
    assert.equal(c.questions.length, 1);
    assert.equal(c.rows.at(-1).label, "Allowed once");
  });

  test("a stored history read in place leaves later live events to copy", () => {
    const stored = m.conversation.conversationOf([ev({ type: "user_message", text: "hi", baseline: "t1" }), ev({ type: "assistant_text", block: null, text: "yo" })]);
    assert.equal(stored.baseline, "t1");
    const rows = stored.rows;
    const live = m.conversation.applyEvent(stored, ev({ type: "user_message", text: "again", baseline: "t2" }));
    assert.equal(rows.length, 2, "the stored rows are not changed by a live event");
    assert.notEqual(live.rows, rows);
    assert.equal(live.baseline, "t1", "the session's changes count from its first prompt");
  });

  test("a stored history read in place is the conversation its events make one by one, whatever they hold", () => {
    const started = (callId, input) => ({ type: "tool_call_started", callId, name: "bash", toolType: "shell", input, title: null });
    const done = (callId, text, isError = false) => ({ type: "tool_call_completed", callId, result: { text, isError, exitCode: isError ? 1 : 0 } });
    const usage = { totalTokens: 40, contextWindow: { usedTokens: 40, maxTokens: 128000 } };
    const card = { type: "permission_requested", requestId: "r1", toolUseId: "r1", toolName: "write", input: {}, options: [{ label: "Allow for the session", kind: "session_rule" }] };
    const payloads = [
      { type: "subagent_registry", kind: "reset" },
      { type: "background_job", kind: "reset" },
      { type: "memory_loaded", hosted: true, available: true, scopes: [{ scope: "team", revision: "r1" }], waitedMs: 3 },
      { type: "user_message", text: "Fix it", images: [], baseline: "t1", queued: false },
      { type: "turn_started", model: "mock/m" },
      { type: "model_request_started" },
      { type: "delta", delta: "block_start", block: block(0), blockType: { type: "thinking" } },
      { type: "reasoning", block: block(0), text: "First the search.", encrypted: false },
      { type: "reasoning", block: block(1), text: "", encrypted: true },
      { type: "api_retry", attempt: 1, maxRetries: 3, status: 529, reason: "overloaded" },
      { type: "usage_update", ...usage },
      started("c1", { command: "rg read" }),
      started("c1", { command: "rg -n read" }),
      done("c1", "src/a.js:1"),
      started("c2", { command: "false" }),
      done("c2", "failed", true),
      done("c9", "no call"),
      card,
      { type: "questions_asked", requestId: "q1", toolUseId: "q1", questions: [] },
      { type: "permission_decided", requestId: "r1", toolUseId: "r1", behavior: "allow", label: "Allow for the session" },
      { type: "subagent_started", agentId: "a1", label: "scout", description: "looks" },
      { type: "subagent_progress", agentId: "a1", lastTool: "read", usage: { inputTokens: 5, outputTokens: 2 } },
      { type: "subagent_completed", agentId: "a1", status: "completed", summary: "found it" },
      { type: "background_job", kind: "entry", id: "j1", callId: "c2", tool: "bash", state: "running" },
      { type: "subagent_registry", kind: "entry", handle: "0000000a", name: "scout", state: "busy", lastText: "first", totalTokens: 9 },
      { type: "plan_updated", steps: [{ content: "Search", status: "completed" }] },
      { type: "sign_in_notice", provider: "p", label: "P", cause: "expired" },
      { type: "context_compaction_started" },
      { type: "context_compacted" },
      { type: "context_window_started", windowId: "w2", maxTokens: 128000, postTokens: 12 },
      { type: "context_compaction_failed" },
      { type: "host_notice", text: "Memory is local." },
      { type: "workflow_armed", workflow: "plan", rootModel: "mock/big", sessionModel: "mock/m", armed: false },
      { type: "delta", delta: "block_start", block: block(2), blockType: { type: "text" } },
      { type: "delta", delta: "text_delta", block: block(2), text: "Do" },
      { type: "assistant_text", block: block(2), text: "Done.", pictures: [] },
      { type: "next_step_offered", recap: "Fixed.", question: "More?", actions: [{ label: "Test", message: "Run the tests" }] },
      { type: "error", message: "400 {\"error\":{\"message\":\"bad\"}}", fatal: false },
      { type: "turn_completed", status: "success", usage, durationMs: 10, stopReason: "stop" },
      { type: "turn_outcome", kind: "done", confidence: 0.9 },
      { type: "sign_in_notice", provider: "p", label: "P", cause: "restored" },
      { type: "context_breakdown", model: "mock/m", contextWindow: 128000, windowId: "w2", windowNumber: 2, categories: [{ id: "messages", tokens: 30, count: null, items: [] }] },
      { type: "user_message", text: "Again", images: [], baseline: "t2", queued: true },
      { type: "turn_started", model: "mock/m" },
      started("c1", { command: "ls" }),
      { type: "error", message: "the agent stopped", fatal: true },
    ];
    const events = payloads.map((p) => ev(p));
    // Every length of it, so that no state its end sets again hides a difference.
    let live = m.conversation.emptyConversation();
    events.forEach((e, n) => {
      live = m.conversation.applyEvent(live, e);
      assert.deepEqual(m.conversation.conversationOf(events.slice(0, n + 1)), live, `after ${e.payload.type} (event ${n})`);
    });
    assert.ok(live.rows.length > 15 && live.jobs.length === 1 && live.subagents.length === 1 && live.memory?.state === "loaded", "the history reaches every part of the conversation");
  });

  test("a prompt shown as it is sent becomes the agent's own in place, or leaves without shifting the tool rows", () => {
    let c = m.conversation.withPendingPrompt(m.conversation.emptyConversation(), "do it", []);
    c = m.conversation.applyEvent(c, ev({ type: "host_notice", text: "starting" }));
    c = m.conversation.applyEvent(c, ev({ type: "user_message", text: "do it" }));
    assert.deepEqual(c.rows.map((r) => [r.kind, r.pending === true]), [["user", false], ["notice", false]]);

    let failed = m.conversation.withPendingPrompt(m.conversation.emptyConversation(), "other", []);
    failed = m.conversation.applyEvent(failed, ev({ type: "tool_call_started", callId: "c1", name: "bash", toolType: "shell", input: {} }));
    failed = m.conversation.withoutPendingPrompt(failed, "other");
    assert.deepEqual(failed.rows.map((r) => r.kind), ["tool"]);
    assert.equal(failed.toolAt.get("c1"), 0);
  });

  test("a prompt names the session or the web member that sent it, and encrypted reasoning shows nothing", () => {
    const c = fold([
      { type: "user_message", text: "From a session.", images: [], queued: false, from: { sessionId: "other", title: "Plan the release" } },
      { type: "user_message", text: "From the web.", images: [], queued: false, from: null, web: { member: "ada" } },
      { type: "user_message", text: "Typed here.", images: [], queued: false },
      { type: "delta", delta: "block_start", block: block(0), blockType: { type: "thinking" } },
      { type: "reasoning", block: block(0), text: "gAAAAB…", encrypted: true },
      { type: "reasoning", block: null, text: "Readable thought.", encrypted: false },
    ]);
    assert.deepEqual(
      c.rows.filter((r) => r.kind === "user").map((r) => [r.from, r.web]),
      [[{ sessionId: "other", title: "Plan the release" }, null], [null, "ada"], [null, null]],
    );
    assert.deepEqual(c.rows.filter((r) => r.kind === "reasoning").map((r) => r.text), ["Readable thought."]);
    assert.equal(c.preview, null, "the encrypted block still ends its preview");
  });

  test("a provider's JSON failure reads as its message", () => {
    const cases = [
      ['400 {"error":{"message":"Model not found","type":"invalid_request_error"}}', "the service answered 400: Model not found"],
      ['Request failed: 429 {"message":"Slow down"}', "Request failed: the service answered 429: Slow down"],
      ['{"detail":"Unauthorized"}', "Unauthorized"],
      ["connection refused", "connection refused"],
      ["bad {json", "bad {json"],
      ['500 {"unrelated":1}', '500 {"unrelated":1}'],
    ];
    for (const [given, shown] of cases) assert.equal(m.conversation.readableFailure(given), shown, given);
    const turn = fold([{ type: "turn_completed", status: "error", stopReason: "error", finalText: '401 {"error":{"message":"Invalid key"}}' }]).rows[0];
    assert.equal(turn.cause, "the service answered 401: Invalid key");
  });
});

describe("what a conversation row shows of a long prompt and a refused call", () => {
  test("a long prompt is cut to its first lines, a short one is whole", () => {
    assert.equal(m.conversation.promptFold("Fix the test.\nThen push."), null);
    assert.equal(m.conversation.promptFold("x".repeat(1600)), null);
    const long = Array.from({ length: 4000 }, (_, i) => `line ${i} of the pasted log`).join("\n");
    const fold = m.conversation.promptFold(long);
    assert.equal(fold.lines, 4000);
    assert.equal(fold.head.split("\n").length, 10);
    // One unbroken line is cut at a word, well within the first screen.
    const words = m.conversation.promptFold("word ".repeat(8000));
    assert.equal(words.lines, 1);
    assert.ok(words.head.length <= 1000 && words.head.length > 800, `${words.head.length}`);
    assert.ok(words.head.endsWith("word"));
  });

  const refusals = [
    ["the workflow root's own write", "quorvel blocked write: this session roots the Default workflow, so the root does not edit files or run commands itself, on the first ask or on a follow-up. For a change, start a run.", { by: "quorvel", workflow: "Default workflow" }],
    ["another refusal of the permission layer", 'quorvel blocked bash: the session runs with "don\'t ask" and no rule allows `make`.', { by: "quorvel", workflow: null, sentence: 'the session runs with "don\'t ask" and no rule allows `make`.' }],
    ["a card nobody answered", "quorvel refused this call: nobody answered in time.", { by: "quorvel", sentence: "nobody answered in time." }],
    ["the user's no, with words", "The user did not allow edit. They said: not that file", { by: "user", sentence: "you did not allow it, and said: not that file" }],
    ["a call that ran and failed", "Error: ENOENT: no such file", null],
  ];
  for (const [name, text, expected] of refusals)
    test(`refused: ${name}`, () => {
      const refusal = m.conversation.refusalOf({ text, isError: true });
      if (expected === null) return assert.equal(refusal, null);
      for (const [key, value] of Object.entries(expected)) assert.equal(refusal[key], value, key);
    });
  test("a result that is no error is never a refusal", () => {
    assert.equal(m.conversation.refusalOf({ text: "quorvel blocked write: x", isError: false }), null);
    assert.equal(m.conversation.refusalOf(null), null);
  });
});

describe("a saved transcript", () => {
  test("keeps a prompt with backtick fences whole, lists tool calls in one line each and leaves reasoning out", () => {
    const c = fold([
      { type: "user_message", text: "Fix this:\n```js\nx()\n```", baseline: null },
      { type: "reasoning", block: null, text: "secret thoughts" },
      { type: "tool_call_started", callId: "c1", name: "bash", toolType: "shell", input: { command: "npm test\n--watch" } },
      { type: "tool_call_completed", callId: "c1", result: { text: "ok", isError: true } },
      { type: "tool_call_started", callId: "c2", name: "read", toolType: "file_read", input: { path: "a`b.js" } },
      { type: "assistant_text", block: null, text: "Done **now**." },
    ]);
    const text = m.transcript.transcriptMarkdown("Fix x\nquickly", c.rows);
    assert.equal(
      text,
      [
        "# Fix x quickly",
        "## You",
        "````\nFix this:\n```js\nx()\n```\n````",
        "- **bash** `npm test …` (failed)\n- **read** `a'b.js`",
        "## Agent",
        "Done **now**.",
      ].join("\n\n") + "\n",
    );
  });

  const names = [
    ["Add a sub function to math.js!", "add-a-sub-function-to-math-js.md"],
    ["", "session.md"],
    ["日本語", "session.md"],
    ["x".repeat(80), "x".repeat(60) + ".md"],
  ];
  for (const [title, name] of names) test(`names the file of ${JSON.stringify(title.slice(0, 20))} ${name}`, () => assert.equal(m.transcript.transcriptFileName(title), name));
});

describe("git's conflict regions", () => {
  const c = () => m.conflicts;
  // The draft after choosing `sides` in turn (each the region's index and
  // the side), from the result as git wrote it.
  const pressed = (result, markerLines, presses, stages = {}, size = 7) => {
    let pieces = c().draftPieces(result, markerLines, size);
    for (const [index, side] of presses) pieces = c().chooseSide(pieces, index, side, stages);
    return c().draftText(pieces);
  };
  const twoWay = "top\n<<<<<<< HEAD\nours\n=======\ntheirs\n>>>>>>> feature\nbottom\n";
  const diff3 = "<<<<<<< HEAD\nours\n||||||| base\nbase\n=======\ntheirs\n>>>>>>> feature\n";
  const cases = [
    { name: "ours", text: twoWay, side: "ours", result: "top\nours\nbottom\n" },
    { name: "theirs", text: twoWay, side: "theirs", result: "top\ntheirs\nbottom\n" },
    { name: "both", text: twoWay, side: "both", result: "top\nours\ntheirs\nbottom\n" },
    { name: "theirs of a diff3 region, without the base", text: diff3, side: "theirs", result: "theirs\n" },
  ];
  for (const row of cases) test(`choosing ${row.name}`, () => assert.equal(pressed(row.text, undefined, [[0, row.side]]), row.result));

  test("are whole regions only, and choosing in the second keeps the first", () => {
    const two = twoWay + "<<<<<<< HEAD\na\n=======\nb\n>>>>>>> f\n";
    assert.equal(c().draftRegions(c().draftPieces(two)).length, 2);
    assert.equal(pressed(two, undefined, [[1, "theirs"]]), twoWay + "b\n");
    for (const text of ["<<<<<<< HEAD\nours\n=======\nnever closed\n", "no markers\n=======\n", "<<<<<<< HEAD\na\n=======\n=======\nb\n>>>>>>> t\n"])
      assert.equal(c().draftRegions(c().draftPieces(text)).length, 0, text);
  });

  // A document of marker size 32 that quotes conflicts as examples: one
  // region, whose sides keep the quoted lines.
  test("are found at the file's marker size", () => {
    const [open, middle, close] = ["<", "=", ">"].map((x) => x.repeat(32));
    const example = "<<<<<<< HEAD\nexample\n=======\nother\n>>>>>>> b\n";
    const text = `${example}${open} HEAD\nours\n${middle}\n${example}theirs\n${close} topic\nTitle\n${"=".repeat(33)}\n`;
    assert.equal(c().draftRegions(c().draftPieces(text)).length, 2, "at the default size the quoted examples are the regions");
    assert.equal(c().draftRegions(c().draftPieces(text, undefined, 32)).length, 1);
    assert.equal(pressed(text, undefined, [[0, "theirs"]], {}, 32), `${example}${example}theirs\nTitle\n${"=".repeat(33)}\n`);
    assert.equal(c().hasConflictMarkers(`${example}${example}theirs\n`, 32), false);
  });

  // Each side opens where its lines of the first region begin: in ours past
  // a clean change of theirs above, at the nearer of two equal places, and
  // after the last line it shares with the result above the region when
  // the region holds none of its lines (the base of a two-way region, a
  // side that deleted them), also past a clean change above.
  test("are where each side opens", () => {
    const ours = "a\nb\nx\nc\nmine\nd\n";
    const theirs = "a\nB\nx\nc\nyours\nd\n";
    const base = "a\nb\nx\nc\nold\nd\n";
    const result = "a\nB\nx\nc\n<<<<<<< HEAD\nmine\n=======\nyours\n>>>>>>> t\nd\n";
    assert.deepEqual(c().firstConflictLines({ ours, base, theirs }, result), { ours: 4, base: 4, theirs: 4 });
    const moved = { ours: "a\nb\nb2\nx\nc\nmine\nd\n", base, theirs: "a\nx\nc\nyours\nd\n" };
    const movedResult = "a\nb2\nx\nc\n<<<<<<< HEAD\nmine\n=======\nyours\n>>>>>>> t\nd\n";
    assert.deepEqual(c().firstConflictLines(moved, movedResult), { ours: 5, base: 4, theirs: 3 });
    const repeated = "x\n\n".repeat(30) + "x\n";
    const far = `${repeated}<<<<<<< HEAD\nx\n=======\ny\n>>>>>>> t\n`;
    assert.equal(c().firstConflictLines({ ours: `${repeated}x\n`, base: null, theirs: `${repeated}y\n` }, far).ours, 61);
    const deleted = "a\n<<<<<<< HEAD\n=======\ngone\n>>>>>>> t\nz\n";
    assert.deepEqual(c().firstConflictLines({ ours: "a\nz\n", base: "a\nold\nz\n", theirs: "a\ngone\nz\n" }, deleted), { ours: 1, base: 1, theirs: 1 });
    assert.deepEqual(c().firstConflictLines({ ours: "a", base: null, theirs: "b" }, "resolved\n"), { ours: 0, base: 0, theirs: 0 });
  });

  // Eight lines that quote git's markers above a real conflict, as git
  // wrote them, with the lines the core names as git's.
  const quoting = ["Markers git writes:", "<<<<<<< ours", "=======", ">>>>>>> theirs", "mark the two sides.", "Keep this line."];
  const quoted = [...quoting, "<<<<<<< HEAD", "status: main", "=======", "status: topic", ">>>>>>> topic", "end", ""].join("\n");
  const gitLines = [6, 8, 10];
  const resolved = [...quoting, "status: topic", "end", ""].join("\n");

  test("take a marker-looking line of the file's own text for text", () => {
    const regions = c().draftRegions(c().draftPieces(quoted, gitLines));
    assert.deepEqual(regions.map((r) => [r.ours, r.theirs]), [["status: main\n", "status: topic\n"]]);
    assert.equal(c().draftRegions(c().draftPieces(quoted)).length, 2, "without the core's lines the quoted example reads as a region");
    assert.equal(pressed(quoted, gitLines, [[0, "theirs"]]), resolved);
    const sides = { ours: [...quoting, "status: main", "end", ""].join("\n"), base: null, theirs: resolved };
    assert.deepEqual(c().firstConflictLines(sides, quoted, 7, gitLines), { ours: 6, base: 0, theirs: 6 });
  });

  // What may be saved, as the core judges it: no line git wrote as a
  // marker (of any kind) and no marker line the user adds; the quoted lines
  // may stay or move, as often as the file holds them.
  const drafts = [
    { name: "the result as git wrote it", draft: quoted, left: true },
    { name: "the resolved text", draft: resolved, left: false },
    { name: "the quoted lines moved below", draft: [quoting[0], ...quoting.slice(4), ...quoting.slice(1, 4), "status: topic", "end", ""].join("\n"), left: false },
    { name: "git's separator kept alone", draft: [...quoting, "status: main", "=======", "status: topic", "end", ""].join("\n"), left: true },
    { name: "git's opening line kept", draft: [...quoting, "<<<<<<< HEAD", "status: topic", "end", ""].join("\n"), left: true },
    { name: "an opening line the user added", draft: resolved + "<<<<<<< mine\n", left: true },
    { name: "a quoted line written twice", draft: resolved + ">>>>>>> theirs\n", left: true },
    { name: "a separator the user added", draft: resolved + "=======\n", left: true },
    { name: "a quoted line with a carriage return", draft: resolved.replace("=======\n", "=======\r\n"), left: false },
  ];
  for (const row of drafts) test(`judge ${row.name}`, () => assert.equal(c().markersLeft(quoted, gitLines, row.draft), row.left));
  test("judge every marker-looking line a marker without the core's lines", () => assert.equal(c().markersLeft(quoted, null, resolved), true));

  // Regions are kept as pieces: an edit touches only the regions it
  // changes, and a press never looks for markers in the edited draft.
  test("stay regions through edits beside them and become text when edited", () => {
    const two = "a\n<<<<<<< HEAD\no1\n=======\nt1\n>>>>>>> t\nb\n<<<<<<< HEAD\no2\n=======\nt2\n>>>>>>> t\nc\n";
    const pieces = c().draftPieces(two);
    const edit = (pieces, from, to) => c().editPieces(pieces, c().draftText(pieces).replace(from, to));
    const above = edit(pieces, "a\n", "a\nnew\n");
    assert.equal(c().draftRegions(above).length, 2);
    assert.equal(c().draftText(c().chooseSide(above, 1, "theirs")), "a\nnew\n<<<<<<< HEAD\no1\n=======\nt1\n>>>>>>> t\nb\nt2\nc\n");
    const inside = edit(pieces, "o1", "mine");
    assert.equal(c().draftRegions(inside).length, 1);
    assert.equal(c().draftText(c().chooseSide(inside, 0, "ours")), "a\n<<<<<<< HEAD\nmine\n=======\nt1\n>>>>>>> t\nb\no2\nc\n");
    const between = edit(pieces, "b\n", "");
    assert.equal(c().draftRegions(between).length, 2);
    assert.equal(c().draftText(between), two.replace("b\n", ""));
  });

  test("keep a side's own marker line as text after a press above it", () => {
    // Theirs of the first region opens with a line of git's own form.
    const text = "<<<<<<< HEAD\na\n=======\n<<<<<<< HEAD\n>>>>>>> topic\nx\n<<<<<<< HEAD\nb\n=======\nc\n>>>>>>> topic\n";
    const marks = [0, 2, 4, 6, 8, 10];
    assert.equal(pressed(text, marks, [[0, "theirs"], [0, "ours"]]), "<<<<<<< HEAD\nx\nb\n");
    assert.equal(c().markersLeft(text, marks, "<<<<<<< HEAD\nx\nb\n"), false);
  });

  // A region at the file's end ends it as git's "-X ours", "-X theirs" and
  // union merge do: git ended each side's last line for the region.
  const tail = "a\n<<<<<<< HEAD\nmine\n=======\nyours\n>>>>>>> t\n";
  const crlf = "b\r\n<<<<<<< HEAD\r\n}\r\nd\r\n\r\ng\r\n=======\r\nf\r\nd\r\n>>>>>>> topic\r\n";
  const ends = [
    { side: "theirs", text: tail, stages: { ours: "a\nmine\n", theirs: "a\nyours" }, result: "a\nyours" },
    { side: "both", text: tail, stages: { ours: "a\nmine\n", theirs: "a\nyours" }, result: "a\nmine\nyours" },
    { side: "ours", text: tail, stages: { ours: "a\nmine\n", theirs: "a\nyours" }, result: "a\nmine\n" },
    { side: "ours", text: tail, stages: { ours: "a\nmine", theirs: "a\nyours\n" }, result: "a\nmine" },
    { side: "both", text: tail, stages: { ours: "a\nmine", theirs: "a\nyours\n" }, result: "a\nmine\nyours\n" },
    { side: "theirs", text: tail, stages: {}, result: "a\nyours\n" },
    { side: "theirs", text: crlf, stages: { theirs: "b\r\nf\r\nd" }, result: "b\r\nf\r\nd" },
    { side: "both", text: crlf, stages: { ours: "b\r\n}\r\nd\r\n\r\ng\r\n", theirs: "b\r\nf\r\nd" }, result: "b\r\n}\r\nd\r\n\r\ng\r\nf\r\nd" },
    // The union keeps the line break after ours when theirs is empty.
    { side: "both", text: "a\n<<<<<<< HEAD\nmine\n=======\n>>>>>>> t\n", stages: { ours: "a\nmine", theirs: "a\n" }, result: "a\nmine\n" },
  ];
  for (const row of ends)
    test(`end the file as ${row.side} of ${JSON.stringify(row.stages)} does`, () => assert.equal(pressed(row.text, undefined, [[0, row.side]], row.stages), row.result));
  test("keep the final newline of a region that does not end the file", () => {
    assert.equal(pressed(tail + "z\n", undefined, [[0, "theirs"]], { theirs: "a\nyours" }), "a\nyours\nz\n");
    // Text typed after the region: it no longer ends the file.
    const pieces = c().draftPieces(tail);
    const typed = c().editPieces(pieces, tail + "z");
    assert.equal(c().draftText(c().chooseSide(typed, 0, "theirs", { theirs: "a\nyours" })), "a\nyours\nz");
  });

  test("line up two texts by a shortest edit", () => {
    const cases = [
      [["a", "b", "c"], ["a", "c"], [0, -1, 1]],
      [["a", "b"], ["x", "a", "y", "b", "z"], [1, 3]],
      [[], ["a"], []],
      [["a", "a", "b"], ["b", "a"], [1, -1, -1]],
      [["p", "q", "r", "s"], ["p", "s", "q", "r"], [0, 2, 3, -1]],
    ];
    for (const [a, b, kept] of cases) {
      const got = c().keptLines(a, b);
      assert.equal(got.filter((j) => j >= 0).length, kept.filter((j) => j >= 0).length, JSON.stringify([a, b, got]));
      // Kept lines are equal and in order.
      let last = -1;
      got.forEach((j, i) => {
        if (j < 0) return;
        assert.equal(a[i], b[j]);
        assert.ok(j > last);
        last = j;
      });
    }
  });

  const named = [
    ["Merge branch 'feature'\n\n# Conflicts:\n", "feature"],
    ["Merge branch 'feature' into release\n", "feature"],
    ["Merge remote-tracking branch 'origin/main'\n", "origin/main"],
    ["Merge tag '3.0.2'\n", "3.0.2"],
    ["Merge commit '0123456789abcdef'\n", null],
    ["Merge branches 'a' and 'b'\n", null],
    ["", null],
  ];
  for (const [message, name] of named) test(`names what ${JSON.stringify(message.split("\n")[0])} merges`, () => assert.equal(m.conflicts.mergedName(message), name));

  // The table the core's test holds against git's own check.
  const markerCases = JSON.parse(readFileSync(path.join(import.meta.dirname, "..", "git", "merge", "conflict_marker_cases.json"), "utf8"));
  test("are judged left in a result as git judges them", () => {
    assert.ok(markerCases.length > 20);
    for (const row of markerCases) assert.equal(m.conflicts.hasConflictMarkers(row.text, row.markerSize), row.markers, `${row.markerSize}: ${JSON.stringify(row.text)}`);
  });
});

describe("a reply's linked pictures", () => {
  // Targets as the Markdown parser hands them over (percent-encoded), and
  // the path the core named the stored copy by.
  const cases = [
    { target: "/tmp/shot.png", path: "/tmp/shot.png" },
    { target: "/tmp/build%20output/shot.png", path: "/tmp/build output/shot.png" },
    { target: "file:///tmp/shot.png", path: "/tmp/shot.png" },
    { target: "FILE://LocalHost/tmp/a%20b.png?size=2#top", path: "/tmp/a b.png" },
    { target: "file://elsewhere/tmp/shot.png", path: null },
    { target: "file://localhost", path: null },
    { target: "/tmp/caf%C3%A9.png", path: "/tmp/café.png" },
    { target: "/tmp/100%25.png", path: "/tmp/100%.png" },
    // Escapes that are not UTF-8, or a lone "%", leave the target as it is.
    { target: "/tmp/%FF.png", path: "/tmp/%FF.png" },
    { target: "/tmp/50%.png", path: "/tmp/50%.png" },
  ];
  for (const row of cases) test(`reads ${row.target}`, () => assert.equal(m.replyPictures.linkedPath(row.target), row.path));

  test("a link shows the stored copy of the picture it names, and only that one", () => {
    const pictures = [
      { source: "/tmp/first.png", path: "/data/attachments/s/reply-1.png" },
      { source: "/tmp/build output/second.png", path: "/data/attachments/s/reply-2.png" },
    ];
    assert.equal(m.replyPictures.linkedPicture("file:///tmp/build%20output/second.png", pictures), 1);
    assert.equal(m.replyPictures.linkedPicture("/tmp/first.png", pictures), 0);
    assert.equal(m.replyPictures.linkedPicture("/tmp/third.png", pictures), -1);
    assert.equal(m.replyPictures.linkedPicture("https://example.com/tmp/first.png", pictures), -1);
    assert.equal(m.replyPictures.linkedPicture("/tmp/first.png", []), -1);
  });

  test("are kept on the reply's row, without malformed entries", () => {
    const picture = { source: "/tmp/a.png", path: "/data/attachments/s/reply-a.png" };
    const c = fold([
      { type: "assistant_text", block: null, text: "![a](/tmp/a.png)", pictures: [picture, { source: 7 }, null] },
      { type: "assistant_text", block: null, text: "No picture." },
    ]);
    assert.deepEqual(c.rows.map((r) => r.pictures), [[picture], []]);
  });
});

describe("a streaming reply's blocks", () => {
  const cases = [
    { text: "one\n\ntwo\n\nthr", blocks: ["one\n", "two\n", "thr"] },
    { text: "```js\na\n\nb\n```\n\nafter", blocks: ["```js\na\n\nb\n```\n", "after"] },
    { text: "one\n\n\n\ntwo", blocks: ["one\n", "two"] },
    { text: "", blocks: [] },
  ];
  for (const row of cases)
    test(`cuts ${JSON.stringify(row.text)}`, () => assert.deepEqual(m.streaming.streamingBlocks(row.text), row.blocks));
});

describe("a generated title that comes before its session's row", () => {
  test("is laid over the row once, and only the latest few wait", () => {
    const titles = new m.earlyTitles.EarlyTitles(2);
    const row = (sessionId, title) => ({ sessionId, title, status: "idle" });
    titles.note("a", "Titled Fix the login");
    assert.deepEqual(titles.apply(row("a", "Fix the login redirect")), row("a", "Titled Fix the login"));
    assert.deepEqual(titles.apply(row("a", "Renamed later")), row("a", "Renamed later"), "applied once");
    assert.deepEqual(titles.apply(row("b", "Untouched")), row("b", "Untouched"));
    titles.note("b", "B");
    titles.note("c", "C");
    titles.note("d", "D");
    assert.equal(titles.apply(row("b", "old")).title, "old", "the oldest is dropped past the limit");
    assert.equal(titles.apply(row("c", "old")).title, "C");
    titles.note("d", "D again");
    assert.equal(titles.apply(row("d", "old")).title, "D again", "a later title for the same session wins");
  });
});

describe("a pull request's merge readiness", () => {
  const open = { number: 1, headRefName: "b", isDraft: false, state: "OPEN", checksState: "CLEAR", mergeable: "MERGEABLE", mergeStateStatus: "CLEAN" };
  const cases = [
    [{}, "ready"],
    [{ mergeable: "CONFLICTING", isDraft: true }, "conflict"],
    [{ mergeStateStatus: "DIRTY" }, "conflict"],
    [{ isDraft: true, mergeable: "UNKNOWN" }, "draft"],
    [{ mergeable: "UNKNOWN", mergeStateStatus: "BEHIND" }, "unknown"],
    [{ mergeable: null }, "unknown"],
    // GitHub is still working the merge state out: not yet ready.
    [{ mergeStateStatus: "UNKNOWN" }, "unknown"],
    [{ mergeStateStatus: null }, "unknown"],
    [{ mergeStateStatus: "BEHIND" }, "behind"],
    [{ mergeStateStatus: "BLOCKED" }, "blocked"],
    [{ mergeStateStatus: "UNSTABLE" }, "unstable"],
    [{ mergeStateStatus: "HAS_HOOKS" }, "ready"],
  ];
  for (const [change, readiness] of cases)
    test(`${JSON.stringify(change)} is ${readiness}`, () => assert.equal(m.prMarks.mergeReadiness({ ...open, ...change }), readiness));

  test("a branch shows its open pull request before a draft before the rest, the first of a rank", () => {
    const marks = [
      { ...open, number: 1, state: "MERGED" },
      { ...open, number: 2, isDraft: true },
      { ...open, number: 3 },
      { ...open, number: 4 },
      { ...open, number: 5, headRefName: "other" },
    ];
    assert.equal(m.prMarks.markForBranch(marks, "b").number, 3);
    assert.equal(m.prMarks.markForBranch(marks.slice(0, 2), "b").number, 2);
    assert.equal(m.prMarks.markForBranch(marks, "none"), null);
    assert.equal(m.prMarks.markForBranch(marks, null), null);
  });
});

describe("a session's newest part, drawn before its whole history", () => {
  const started = (callId, name = "bash") => ({ type: "tool_call_started", callId, name, toolType: "shell", input: { command: `run ${callId}` } });
  const done = (callId, text = `out ${callId}`) => ({ type: "tool_call_completed", callId, result: { text, isError: false } });
  const prompt = (text, queued = false) => ({ type: "user_message", text, images: [], queued });
  const asked = (requestId) => ({
    type: "permission_requested",
    requestId,
    toolUseId: requestId,
    toolName: "bash",
    input: { command: "ls" },
    options: [{ id: "s", label: "Allow here", kind: "session_rule", behavior: "allow" }],
  });
  const history = [
    { type: "subagent_registry", kind: "reset" },
    { type: "memory_loaded", hosted: false, available: false, scopes: [] },
    prompt("first"),
    { type: "turn_started", model: "mock/m" },
    { type: "reasoning", block: block(0), text: "look first" },
    started("c1"),
    done("c1"),
    { type: "assistant_text", block: block(1), text: "done" },
    { type: "turn_completed", status: "success" },
    { type: "turn_outcome", kind: "done" },
    prompt("second"),
    { type: "turn_started" },
    { type: "subagent_started", agentId: "a1", label: "scout" },
    // Interrupted: its call never ends in this turn.
    started("c2"),
    { type: "error", source: "harness", message: "slow", fatal: false },
    { type: "turn_completed", status: "error", finalText: "stopped" },
    prompt("third"),
    { type: "turn_started" },
    // News of a subagent, and an outcome, for rows before this prompt.
    { type: "subagent_completed", agentId: "a1", status: "completed", summary: "found it" },
    { type: "turn_outcome", kind: "partial" },
    started("c1"),
    done("c1", "again"),
    { type: "plan_updated", steps: [{ content: "one", status: "completed" }] },
    { type: "next_step_offered", recap: "r", question: null, actions: [{ label: "Go", message: "go" }] },
    { type: "assistant_text", block: block(1), text: "third done" },
    { type: "turn_completed", status: "success" },
    prompt("fourth"),
    { type: "turn_started" },
    started("c3"),
    // Queued while c3 runs: a part from here would hold c3's end only.
    prompt("queued one", true),
    done("c3"),
    // The interrupted call of the second turn ends here.
    done("c2", "late"),
    { type: "assistant_text", block: block(1), text: "fourth done" },
    { type: "turn_completed", status: "success" },
    prompt("asks"),
    { type: "turn_started" },
    asked("r1"),
    { type: "turn_completed", status: "success" },
    // The card stays open past the turn: a part from here lacks its request,
    // whose option tells the rule the decision's row names.
    prompt("meanwhile"),
    { type: "turn_started" },
    { type: "permission_decided", requestId: "r1", toolUseId: "r1", behavior: "allow", label: "Allow here", automatic: false },
    { type: "assistant_text", block: block(1), text: "allowed" },
    { type: "turn_completed", status: "success" },
    prompt("runs"),
    { type: "turn_started" },
    started("c5"),
    // Queued while c5 runs, whose start is told again after it.
    prompt("steer", true),
    started("c5"),
    done("c5"),
    { type: "turn_completed", status: "success" },
    prompt("fifth"),
    { type: "turn_started" },
    started("c4"),
    done("c4"),
    { type: "assistant_text", block: block(1), text: "the end" },
    { type: "turn_completed", status: "success" },
  ].map((p) => ev(p));
  // Where the core lets the part begin: a top-level prompt, not queued,
  // from which every top-level call that ends was started and every
  // decision was asked.
  const beginnings = (events) => {
    const found = [];
    const waiting = new Set();
    const deciding = new Set();
    for (let at = events.length - 1; at >= 0; at--) {
      const p = events[at].payload;
      if (p.type === "permission_decided") deciding.add(p.requestId);
      else if (p.type === "permission_requested" || p.type === "questions_asked") deciding.delete(p.requestId);
      if (events[at].subagent) continue;
      if (p.type === "tool_call_completed") waiting.add(p.callId);
      else if (p.type === "tool_call_started") waiting.delete(p.callId);
      else if (p.type === "user_message" && !p.queued && waiting.size === 0 && deciding.size === 0) found.push(at);
    }
    return found;
  };
  // What the view draws of the rows (a call's turn is only for folding).
  const drawn = (rows) => rows.map(({ turn: _, ...row }) => row);
  const wholeRows = () => m.conversation.conversationOf(history).rows;
  const prompts = history.flatMap((e, at) => (e.payload.type === "user_message" ? [at] : []));

  test("folded alone from each beginning, the part draws the rows the whole history ends with", () => {
    const found = beginnings(history);
    assert.deepEqual(found.map((at) => history[at].payload.text), ["fifth", "runs", "asks", "second", "first"]);
    const whole = wholeRows();
    for (const at of found) {
      const part = m.conversation.conversationOf(history.slice(at)).rows;
      assert.ok(part.length > 0);
      assert.deepEqual(drawn(part), drawn(whole.slice(whole.length - part.length)), history[at].payload.text);
    }
  });

  test("from the prompts passed over, the part would draw other rows", () => {
    const whole = wholeRows();
    const passed = prompts.filter((at) => !beginnings(history).includes(at));
    assert.deepEqual(passed.map((at) => history[at].payload.text), ["third", "fourth", "queued one", "meanwhile", "steer"]);
    for (const at of passed) {
      const part = m.conversation.conversationOf(history.slice(at)).rows;
      assert.notDeepEqual(drawn(part), drawn(whole.slice(whole.length - part.length)), history[at].payload.text);
    }
  });
});
