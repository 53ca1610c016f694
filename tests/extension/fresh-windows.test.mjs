// Fresh context windows as this extension supplies them to a pi without windows of its own: what
// it reports to the host, the host's command that turns the policy on, the fresh window that
// replaces pi's summary when the window fills, and the one a successful new_context batch asks for.

import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { load, tempDir } from "./bundle.mjs";
import { KEY, fakeContext, fakePi, openEnvelope } from "./fakes.mjs";

const context = await load("context.ts");
const storage = await load("context-storage.ts");
const { ControlChannel } = await load("workflow-runtime.mjs");

function setup({ usage = 120_000, enabled = true, branch = [], key = KEY } = {}) {
  const home = tempDir("quorvel-fresh-");
  const config = { taskId: "task-7", notesDir: join(home, "notes"), sessionFile: join(home, "session.jsonl"), historyFiles: [], enabled };
  const state = { inputs: { context: config, memory: {}, mode: "auto" }, channel: new ControlChannel(key), lastRequest: "Make the parser faster.", lastAssistantText: "" };
  const fake = fakePi({ settings: { compaction: { enabled: true, reserveTokens: 16_384 } }, activeTools: ["read", "notes", "history", "get_context_remaining"] });
  const runtime = context.installContext(fake.pi, state);
  const { ctx, notices } = fakeContext();
  ctx.getContextUsage = () => ({ tokens: usage, contextWindow: 128_000, percent: null });
  ctx.getSystemPrompt = () => "You are pi.".repeat(100);
  ctx.sessionManager.getSessionFile = () => config.sessionFile;
  ctx.sessionManager.getBranch = () => branch;
  const turnOn = (on = true) => fake.commands.get(context.CONTEXT_WINDOWS_COMMAND).handler(JSON.stringify({ enabled: on }), ctx);
  return { ...fake, state, runtime, ctx, notices, config, turnOn };
}

const message = (role, extra) => ({ type: "message", message: { role, ...extra } });
const compactEvent = (reason = "threshold") => ({ type: "session_before_compact", reason, preparation: { tokensBefore: 120_040 } });

describe("what the host is told", () => {
  test("the features notice names the policy, the carried tools and the saved window", async () => {
    const saved = { windowId: "w1", trigger: "threshold", contextVersion: 2 };
    const { runtime, ctx, notices, pi } = setup({ branch: [{ type: "compaction", details: { [context.WINDOW_KEY]: saved } }] });
    runtime.announce(ctx);
    const { payload } = openEnvelope(notices.at(-1).message);
    assert.deepEqual({ ...payload, activeTools: undefined }, {
      quorvel: "context_features", v: 1, nativeContextWindows: 2, contextPolicyCount: 1,
      contextPolicyConfigurable: true, activeTools: undefined, contextWindowState: saved,
    });
    // new_context is carried, but the model is offered it only once the host turns windows on.
    assert.ok(payload.activeTools.includes("new_context"));
    assert.ok(!pi.getActiveTools().includes("new_context"));
  });

  test("without a key nothing is announced; a disabled configuration carries no new_context", () => {
    const unsigned = setup({ key: "" });
    unsigned.runtime.announce(unsigned.ctx);
    assert.equal(unsigned.notices.length, 0);
    const off = setup({ enabled: false });
    off.runtime.announce(off.ctx);
    assert.ok(!openEnvelope(off.notices.at(-1).message).payload.activeTools.includes("new_context"));
  });

  test("with fresh windows off, a session that has a saved window keeps its notes, history and meter tools and their guidance", () => {
    const saved = [{ type: "compaction", details: { [context.WINDOW_KEY]: { windowId: "w1", trigger: "threshold", contextVersion: 2 } } }];
    for (const [branch, ready] of [[[], false], [saved, true]]) {
      const { runtime, ctx, tools } = setup({ enabled: false, branch });
      assert.equal(tools.size, 0, "nothing before the session is seen");
      runtime.announce(ctx);
      assert.deepEqual([...tools.keys()].sort(), ready ? ["get_context_remaining", "history", "notes"] : []);
      const guidance = runtime.guidance(ctx);
      assert.equal(guidance.startsWith("## Context self-management (quorvel)"), ready, guidance);
      assert.ok(!guidance.includes("new_context"), guidance);
    }
  });

  test("the host's command turns the policy and the new_context tool on and off", async () => {
    const { tools, pi, ctx, turnOn } = setup();
    await assert.rejects(tools.get("new_context").execute("n", {}, undefined, undefined, ctx), { message: context.FRESH_WINDOWS_OFF });
    await turnOn();
    assert.ok(pi.getActiveTools().includes("new_context"));
    assert.equal((await tools.get("get_context_remaining").execute("g", {}, undefined, undefined, ctx)).details.rollover, "enabled");
    await turnOn(false);
    assert.ok(!pi.getActiveTools().includes("new_context"));
    await assert.rejects(turnOn("yes"), /quorvel-context-windows/);
  });
});

describe("a window that fills", () => {
  const branch = [
    message("user", { content: [{ type: "text", text: "Make the parser faster." }] }),
    message("assistant", { content: [{ type: "toolCall", name: "read" }] }),
    message("toolResult", { toolName: "read", content: [{ type: "text", text: `lexer.ts ${"x".repeat(5_000)}` }] }),
    message("toolResult", { toolName: "grep", isError: true, content: [{ type: "text", text: "no match" }] }),
  ];

  test("pi's own compaction runs while the policy is off", async () => {
    const { emit, ctx } = setup({ branch });
    assert.equal(await emit("session_before_compact", compactEvent(), ctx), undefined);
    assert.equal(await emit("session_before_compact", compactEvent("manual"), ctx), undefined);
  });

  test("starts a fresh window that keeps no entry, opens with the recovery record and carries its record", async () => {
    const { emit, ctx, turnOn, config } = setup({ branch });
    storage.writeRevision(config.notesDir, "state/current.md", "Lexer done; grammar next.");
    await turnOn();
    assert.deepEqual(await emit("session_before_compact", compactEvent("manual"), ctx), { cancel: true });
    const { compaction } = await emit("session_before_compact", compactEvent(), ctx);
    assert.equal(compaction.firstKeptEntryId, null);
    assert.equal(compaction.tokensBefore, 120_040);
    const record = compaction.details[context.WINDOW_KEY];
    assert.equal(record.trigger, "threshold");
    assert.equal(record.previousWindowId, "initial");
    assert.equal(record.contextVersion, 2);
    assert.equal(record.preTokens, 120_040);
    assert.equal(record.maxTokens, 128_000);
    assert.match(record.windowId, /^[0-9a-f-]{36}$/);
    assert.deepEqual(record.recoveryReferences.map((item) => [item.kind, item.scope, item.path]), [["note", "task", "state/current.md"]]);
    assert.ok(compaction.summary.startsWith(record.handoff));
    assert.match(record.handoff, /task task-7/);
    assert.ok(compaction.summary.includes(record.recoveryText));
    assert.match(record.recoveryText, /Make the parser faster\./);
    assert.match(record.recoveryText, /state\/current\.md/);
    assert.match(record.recoveryText, /- grep \(error\): no match/);
    // Each trailing result is cut to 1,500 characters.
    assert.ok(!record.recoveryText.includes("x".repeat(1_500)));
    assert.ok(record.recoveryText.length <= 4_000);
  });

  test("a window after a fresh one names it; pi's own summaries break the chain", () => {
    const ours = { type: "compaction", details: { [context.WINDOW_KEY]: { windowId: "w1", trigger: "explicit" } } };
    assert.equal(context.savedWindowOf([ours, message("user", {})]).windowId, "w1");
    assert.equal(context.savedWindowOf([ours, { type: "compaction", details: { readFiles: [] } }]), undefined);
    assert.equal(context.savedWindowOf([]), undefined);
  });
});

describe("the checkpoint reminder", () => {
  const turnEnd = (toolResults = [{ isError: false }], stopReason = "toolUse") => ({ type: "turn_end", message: { role: "assistant", stopReason }, toolResults, entries: [] });
  // A 128,000-token window with 16,384 in reserve: the line at 111,617, the reminder at 100,456.
  const remindAt = context.budgetOf(128_000, true, 16_384).reminderLine;

  test("is sent once per window past the reminder line, and never once the line is reached", async () => {
    for (const [usage, results, stop, sent] of [
      [remindAt - 1, [{}], "toolUse", 0],
      [remindAt, [{}], "toolUse", 1],
      [remindAt, [], "stop", 0],
      [remindAt, [{}], "length", 0],
      [111_617, [{}], "toolUse", 0],
    ]) {
      const { emit, ctx, turnOn, pi } = setup({ usage });
      const sentMessages = [];
      pi.sendMessage = (message, options) => sentMessages.push({ message, options });
      await turnOn();
      await emit("turn_end", turnEnd(results, stop), ctx);
      await emit("turn_end", turnEnd(results, stop), ctx);
      assert.equal(sentMessages.length, sent, `${usage} ${stop}`);
      if (sent) {
        assert.equal(sentMessages[0].options.deliverAs, "steer");
        assert.equal(sentMessages[0].message.content, context.reminderText(111_617 - usage));
        assert.deepEqual(sentMessages[0].message.details, { windowId: "initial", contextWindow: 128_000, reserve: 16_384 });
      }
    }
  });

  test("before the reminder line it is sent early, once, when the classifier reads the turn as a finished unit of work", async () => {
    const usage = remindAt - 1_000;
    for (const checkpoint of [true, false]) {
      const { emit, ctx, turnOn, pi, state } = setup({ usage });
      const asked = [];
      state.judge = { decide: async (_ctx, set, judged) => (asked.push({ set, judged }), set === "milestone" ? { checkpoint } : undefined) };
      const sentMessages = [];
      pi.sendMessage = (message, options) => sentMessages.push({ message, options });
      await turnOn();
      const end = { ...turnEnd([{ toolName: "edit" }, { toolName: "bash", isError: true }]), message: { role: "assistant", stopReason: "toolUse", content: [{ type: "text", text: "The flag is in and its test passes." }] } };
      await emit("turn_end", end, ctx);
      await emit("turn_end", end, ctx);
      await new Promise((resolve) => setImmediate(resolve));
      const milestones = asked.filter((item) => item.set === "milestone");
      assert.equal(milestones.length, 1, "one reading per window");
      assert.deepEqual(milestones[0].judged, { goal: "Make the parser faster.", reply: "The flag is in and its test passes.", tools: ["edit", "bash (error)"] });
      assert.deepEqual(sentMessages.map((sent) => sent.message.content), checkpoint ? [context.reminderText(111_617 - usage, true)] : []);
      if (checkpoint) assert.match(sentMessages[0].message.content, /^quorvel: this is a clean stopping point and this context window/);
    }
  });

  test("a fresh window's recovery record carries what the classifier rated as still needed", async () => {
    const records = [
      { type: "message", id: "e1", message: { role: "user", content: [{ type: "text", text: "Make the parser faster." }] } },
      { type: "message", id: "e2", message: { role: "user", content: [{ type: "text", text: "Keep the public API stable." }] } },
      { type: "message", id: "e3", message: { role: "assistant", content: [{ type: "text", text: "Looking at the lexer." }] } },
    ];
    const { emit, ctx, turnOn, state } = setup({ usage: remindAt - 1_000, branch: records });
    state.judge = {
      decide: async (_ctx, set) => {
        if (set === "handoff_relevance") return { relevance: [0.2, 0.95, 0.3] };
        if (set === "result_value") return { elide: [], carry: [1] };
        return undefined;
      },
    };
    await turnOn();
    await emit("tool_result", { toolCallId: "r0", toolName: "ls", content: [{ type: "text", text: "src lexer.ts" }] }, ctx);
    await emit("tool_result", { toolCallId: "r1", toolName: "grep", content: [{ type: "text", text: "parser.ts:12 assert(tokens > 0) fails" }] }, ctx);
    await emit("turn_end", turnEnd(), ctx);
    await new Promise((resolve) => setImmediate(resolve));
    const { compaction } = await emit("session_before_compact", compactEvent(), ctx);
    const recovery = compaction.details[context.WINDOW_KEY].recoveryText;
    assert.match(recovery, /Earlier records the task still depends on:\n- Keep the public API stable\./);
    assert.match(recovery, /Findings carried from earlier results:\n- grep: parser\.ts:12 assert\(tokens > 0\) fails/);
    assert.ok(!recovery.includes("Looking at the lexer."));
  });

  test("stays in the model's input only in its own window while windows are on", async () => {
    const reminder = (windowId) => ({ role: "custom", customType: context.REMINDER_TYPE, details: { windowId, contextWindow: 128_000, reserve: 16_384 } });
    const { emit, ctx, turnOn } = setup();
    const messages = [reminder("initial"), reminder("w0"), { role: "user", content: "go" }];
    assert.equal((await emit("context", { messages }, ctx)).messages.length, 1);
    await turnOn();
    assert.deepEqual((await emit("context", { messages }, ctx)).messages, [messages[0], messages[2]]);
  });

  test("the window's usage, which walks the whole session in pi, is read only when a reminder or a result needs it", async () => {
    const { emit, ctx, turnOn } = setup({ usage: remindAt });
    await turnOn();
    let reads = 0;
    const usage = ctx.getContextUsage;
    ctx.getContextUsage = () => (reads++, usage());
    await emit("context", { messages: [{ role: "user", content: "go" }] }, ctx);
    await emit("turn_end", turnEnd([], "stop"), ctx);
    assert.equal(reads, 0);
    const reminder = { role: "custom", customType: context.REMINDER_TYPE, details: { windowId: "initial", contextWindow: 128_000, reserve: 16_384 } };
    assert.equal(await emit("context", { messages: [reminder] }, ctx), undefined);
    assert.ok(reads > 0);
    // A turn end with a result in the window: one reading for the reminder, one for the results.
    await emit("tool_result", { toolCallId: "c1", toolName: "read", content: [{ type: "text", text: "done" }] }, ctx);
    reads = 0;
    await emit("turn_end", turnEnd(), ctx);
    assert.equal(reads, 2);
  });
});

describe("limits of a fresh window's opening", () => {
  test("the fresh-payload limit", () => {
    const budget = context.budgetOf(128_000, true, 16_384);
    for (const [system, tools, expected] of [[0, 0, 20_000], [50_000, 50_000, 10_616 * 2], [55_000, 55_000, 308 * 4], [60_000, 60_000, 0]]) {
      assert.equal(context.freshPayloadLimit(budget, system, tools), Math.min(20_000, expected), `${system}/${tools}`);
    }
  });

  test("the recovery record keeps the pointer and drops what does not fit from the end", () => {
    const parts = { goal: "g".repeat(100), laterInputs: ["i".repeat(700), "short"], checkpoint: [{ path: "a.md", revision: "r1" }], trailing: [{ tool: "read", text: "t".repeat(3_000), isError: false }] };
    const whole = context.recoveryRecord(parts, 20_000);
    assert.ok(whole.length <= 4_000);
    assert.match(whole, /- i{599}…\n- short/);
    assert.match(whole, /- a\.md \(revision r1\)/);
    assert.match(whole, /- read: t{1499}…/);
    const small = context.recoveryRecord(parts, 400);
    assert.ok(small.startsWith("Read the task's notes"));
    assert.ok(!small.includes("Checkpoint notes"));
    assert.ok(small.length <= 400);
  });
});

describe("new_context", () => {
  const turnEnd = (toolResults, entries = []) => ({ type: "turn_end", message: { role: "assistant", stopReason: "toolUse" }, toolResults, entries });

  test("a batch that succeeded ends in a fresh window with the hand-off and asks pi to go on", async () => {
    const { tools, emit, ctx, turnOn } = setup({ usage: 50_000 });
    await turnOn();
    const answer = await tools.get("new_context").execute("n1", { handoff: "Grammar next: read notes." }, undefined, undefined, ctx);
    assert.equal(answer.content[0].text, context.NEW_CONTEXT_CONFIRMATION);
    const prior = { type: "custom", customType: "other" };
    const boundary = await emit("turn_end", turnEnd([{ isError: false }], [prior]), ctx);
    assert.equal(boundary.continue, true);
    assert.equal(boundary.entries.length, 2);
    assert.equal(boundary.entries[0], prior);
    const [, fresh] = boundary.entries;
    assert.equal(fresh.type, "compaction");
    assert.equal(fresh.firstKeptEntryId, null);
    assert.equal(fresh.summary, "Grammar next: read notes.");
    assert.equal(fresh.details[context.WINDOW_KEY].trigger, "explicit");
    assert.equal(fresh.details[context.WINDOW_KEY].preTokens, 50_000);
    // The request is spent: the next turn ends as usual.
    assert.equal(await emit("turn_end", turnEnd([]), ctx), undefined);
  });

  test("a failed call in the batch cancels the request", async () => {
    const { tools, emit, ctx, turnOn } = setup();
    await turnOn();
    await tools.get("new_context").execute("n1", {}, undefined, undefined, ctx);
    assert.equal(await emit("turn_end", turnEnd([{ isError: false }, { isError: true }]), ctx), undefined);
  });

  test("a hand-off over the model's fresh-payload limit is refused with the numbers", async () => {
    const { tools, ctx, turnOn, pi } = setup();
    await turnOn();
    pi.setActiveTools([]);
    ctx.getSystemPrompt = () => "s".repeat(4 * 108_000);
    const limit = context.freshPayloadLimit(context.budgetOf(128_000, true, 16_384), 108_000, 0);
    assert.equal(limit, 5_232);
    const handoff = "h".repeat(limit + 1);
    await assert.rejects(tools.get("new_context").execute("n1", { handoff }, undefined, undefined, ctx), { message: context.handoffTooLarge(handoff.length, limit) });
  });
});
