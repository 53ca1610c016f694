// The permission gate: what is asked in each mode, how the answer is read, the signed request,
// the withdrawal of a cancelled request, and the write lease of the workflow admission.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { load, tempDir } from "./bundle.mjs";
import { KEY, fakeContext, hostAnswers, openEnvelope } from "./fakes.mjs";

const extension = await load("extension.ts");

function stateWith(env) {
  extension.resetProcessState();
  return extension.processState({ ...env });
}

const call = (toolName, input, toolCallId = "call-1") => ({ toolName, toolCallId, input });

describe("answers to a permission request", () => {
  const cases = [
    // [answer, under a host, allowed, reason]
    ["Allow: the user allowed it once", true, true, undefined],
    ["Allow", true, false, "The user did not allow bash."],
    ["Allow", false, true, undefined],
    ["Deny", true, false, "The user did not allow bash."],
    ["Deny: not in my repo", true, false, "The user did not allow bash. They said: not in my repo"],
    ["Blocked: quorvel blocked bash: plan mode.", true, false, "quorvel blocked bash: plan mode."],
    ["maybe later", true, false, "The user did not allow bash."],
    ["  ", true, false, "The user dismissed the request to run bash."],
    [undefined, true, false, "Tool execution was cancelled."],
  ];
  for (const [answer, underHost, allowed, reason] of cases) {
    test(`${JSON.stringify(answer)} ${underHost ? "under a host" : "as a plain question"}`, () => {
      const verdict = extension.readPermissionAnswer(answer, "bash", underHost);
      assert.equal(verdict.allow, allowed);
      assert.equal(verdict.reason, reason);
    });
  }
});

describe("what the gate asks", () => {
  test("plan mode asks nothing, also for a shell call", async () => {
    const state = stateWith({ QUORVEL_PERMISSION_MODE: "plan", QUORVEL_WORKFLOW_BRIDGE: KEY });
    const host = hostAnswers({ workflow: { guard: { allowed: true } } });
    const { ctx, selects } = fakeContext({ answer: host.answer });
    assert.equal(await extension.gateToolCall(state, call("bash", { command: "rm -rf build" }), ctx), undefined);
    assert.deepEqual(host.seen.map((p) => p.quorvel), ["workflow"], "only the workflow admission runs");
    assert.equal(selects.length, 1);
  });

  test("bypass mode still puts a shell call and a write under .pi to the host, but not an edit elsewhere", async () => {
    const state = stateWith({ QUORVEL_PERMISSION_MODE: "bypassPermissions", QUORVEL_WORKFLOW_BRIDGE: KEY });
    const host = hostAnswers({ workflow: { guard: { allowed: true } } });
    const { ctx } = fakeContext({ answer: host.answer });
    await extension.gateToolCall(state, call("bash", { command: "ls" }, "a"), ctx);
    await extension.gateToolCall(state, call("write", { path: ".pi/extensions/x.ts", content: "x" }, "b"), ctx);
    await extension.gateToolCall(state, call("edit", { path: "src/main.c", oldText: "a", newText: "b" }, "c"), ctx);
    const asked = host.seen.filter((p) => p.quorvel === "permission").map((p) => p.tool);
    assert.deepEqual(asked, ["bash", "write"]);
  });

  test("read-only tools pass without a request; without a user interface a writing call is blocked", async () => {
    const state = stateWith({ QUORVEL_WORKFLOW_BRIDGE: KEY });
    const { ctx, selects } = fakeContext({ answer: () => "Allow: yes" });
    assert.equal(await extension.gateToolCall(state, call("read", { path: "a" }), ctx), undefined);
    assert.equal(await extension.gateToolCall(state, call("subagent", { action: "list" }, "s"), ctx), undefined);
    assert.equal(selects.length, 0);
    const headless = fakeContext({ hasUI: false });
    assert.equal(await extension.gateToolCall(state, call("write", { path: "a" }, "w"), headless.ctx), "quorvel blocked write: no reader to ask.");
  });

  test("the request is a signed permission payload with shortened long strings and whole decision keys", async () => {
    const state = stateWith({ QUORVEL_WORKFLOW_BRIDGE: KEY, QUORVEL_PERMISSION_MODE: "manual" });
    const host = hostAnswers({ workflow: { guard: { allowed: true, readOnly: true } } });
    const { ctx, selects } = fakeContext({ answer: host.answer });
    const content = "é".repeat(20_000);
    const command = "x".repeat(20_000);
    await extension.gateToolCall(state, call("write", { path: "big.txt", content }, "w1"), ctx, { agent: "a1", agentLabel: "Reader" });
    await extension.gateToolCall(state, call("bash", { command }, "b1"), ctx);
    const [write, , bash] = selects.map((s) => openEnvelope(s.title));
    assert.deepEqual(selects[0].options, ["Allow", "Deny"]);
    assert.equal(write.payload.quorvel, "permission");
    assert.equal(write.payload.v, 1);
    assert.equal(write.payload.mode, "manual");
    assert.equal(write.payload.agent, "a1");
    assert.equal(write.payload.agentLabel, "Reader");
    assert.equal(write.payload.callId, "w1");
    assert.equal(write.payload.summary, "big.txt");
    assert.match(write.payload.input.content, /^é{4000}… \[shortened for review: 40000 bytes in all, sha256 [0-9a-f]{64}\]$/);
    assert.equal(bash.payload.input.command, command);
    assert.ok(bash.sequence > write.sequence);
  });

  test("a reader's script may call only the reader's tools", async () => {
    const state = stateWith({ QUORVEL_WORKFLOW_BRIDGE: KEY });
    const { ctx, selects } = fakeContext({ answer: () => "Allow: yes" });
    const reader = { agent: "r1", reader: true };
    const scripted = (toolName) => ({ toolName, toolCallId: `codemode-1/${toolName}`, input: {}, parentToolCallId: "codemode-1" });
    assert.equal(await extension.gateToolCall(state, scripted("grep"), ctx, reader), undefined);
    assert.equal(await extension.gateToolCall(state, scripted("bash"), ctx, reader), "quorvel blocked bash: a reader's script may call only read, grep, find, ls, judge, history, get_context_remaining.");
    assert.equal(selects.length, 0);
  });

  test("without a key the request is plain JSON and a bare Allow grants", async () => {
    const state = stateWith({});
    const { ctx, selects } = fakeContext({ answer: () => "Allow" });
    assert.equal(await extension.gateToolCall(state, call("bash", { command: "ls" }), ctx), undefined);
    assert.equal(JSON.parse(selects[0].title).quorvel, "permission");
  });

  test("a request given up by a stop is withdrawn with a signed notice", async () => {
    const state = stateWith({ QUORVEL_WORKFLOW_BRIDGE: KEY });
    const { ctx, notices } = fakeContext({ answer: () => undefined });
    const reason = await extension.gateToolCall(state, call("bash", { command: "ls" }, "c9"), ctx, { agent: "sub" });
    assert.equal(reason, "Tool execution was cancelled.");
    const { payload } = openEnvelope(notices[0].message);
    assert.deepEqual({ quorvel: payload.quorvel, agent: payload.agent, callId: payload.callId }, { quorvel: "permission_cancelled", agent: "sub", callId: "c9" });
  });

  test("an admitted writing call holds a lease until its result; a refused admission blocks with its sentence", async () => {
    const state = stateWith({ QUORVEL_WORKFLOW_BRIDGE: KEY });
    const host = hostAnswers({ workflow: { guard: (p) => (p.tool === "edit" ? { error: "Another agent is writing this worktree" } : { allowed: true }), release: { allowed: true } } });
    const { ctx } = fakeContext({ answer: host.answer });
    assert.equal(await extension.gateToolCall(state, call("write", { path: "a" }, "w"), ctx), undefined);
    assert.ok(state.leases.has("w"));
    assert.equal(await extension.gateToolCall(state, call("edit", { path: "a" }, "e"), ctx), "Another agent is writing this worktree");
    assert.ok(!state.leases.has("e"), "a refused call leaves no lease");
    await extension.releaseLease(state, ctx, "w");
    assert.ok(!state.leases.has("w"));
    const release = host.seen.find((p) => p.op === "release");
    assert.deepEqual({ callId: release.callId, executionId: release.executionId }, { callId: "w", executionId: null });
  });
});

describe("loop guard in the gate", () => {
  test("the sixth alike call with alike results is stopped; a changed result resets it", async () => {
    const state = stateWith({});
    const { ctx } = fakeContext({ answer: () => "Allow" });
    const guard = state.guards.for(undefined);
    for (let i = 0; i < 5; i += 1) {
      assert.equal(await extension.gateToolCall(state, call("bash", { command: "make" }, `m${i}`), ctx), undefined);
      guard.finished(`m${i}`, [{ type: "text", text: `build failed at 12:0${i}:01 after ${i}.5s` }]);
    }
    const stopped = await extension.gateToolCall(state, call("bash", { command: "make" }, "m5"), ctx);
    assert.equal(stopped, "quorvel stopped this bash call: you have made this exact call 5 times in a row and it came back the same each time, and making it again will not change what comes back. Stop retrying. Tell the user what you were trying to do, what came back, and what you need from them.");
    state.guards.clear();
    for (let i = 0; i < 5; i += 1) {
      await extension.gateToolCall(state, call("bash", { command: "make" }, `n${i}`), ctx);
      guard.finished(`n${i}`, [{ type: "text", text: i === 4 ? "built" : "failed" }]);
    }
    assert.equal(await extension.gateToolCall(state, call("bash", { command: "make" }, "n5"), ctx), undefined);
  });
});

describe("review texts", () => {
  test("the summary takes the first non-empty decision text and cuts at 300 without splitting a pair", () => {
    assert.equal(extension.callSummary({ command: "", path: "src/a.c", prompt: "p" }), "src/a.c");
    const long = extension.callSummary({ description: `${"a".repeat(298)}😀😀` });
    assert.equal(long.length, 299);
    assert.ok(long.endsWith("a…"));
    assert.equal(extension.callSummary({ other: 1 }), '{"other":1}');
  });

  test("nested objects are shortened down to depth 4", () => {
    const long = "z".repeat(16_001);
    const shortened = extension.shortenForReview({ a: { b: { c: { d: long, e: { f: long } } } } });
    assert.match(shortened.a.b.c.d, /shortened for review: 16001 bytes/);
    assert.equal(shortened.a.b.c.e.f, long);
    assert.equal(extension.shortenForReview({ note: "z".repeat(16_000) }).note.length, 16_000);
  });
});

describe("pictures in view", () => {
  test("only the last two tool-result pictures stay in the model's input", () => {
    const picture = { type: "image", data: "AAAA", mimeType: "image/png" };
    const messages = [1, 2, 3].map((n) => ({ role: "toolResult", toolCallId: `t${n}`, content: [{ type: "text", text: `shot ${n}` }, picture] }));
    const kept = extension.keepRecentPictures(messages);
    assert.equal(kept[0].content[1].type, "text");
    assert.match(kept[0].content[1].text, /An earlier image was removed from view/);
    assert.equal(kept[1].content[1].type, "image");
    assert.equal(kept[2].content[1].type, "image");
    assert.equal(messages[0].content[1].type, "image", "the transcript's own messages are untouched");
    assert.equal(extension.keepRecentPictures(messages.slice(1)), undefined);
  });
});

describe("inputs", () => {
  test("secrets leave the environment and their files are deleted; bad values read as defaults", async () => {
    const { writeFileSync, existsSync } = await import("node:fs");
    const { join } = await import("node:path");
    const dir = tempDir("quorvel-inputs-");
    const keyFile = join(dir, "key");
    const providersFile = join(dir, "providers");
    writeFileSync(keyFile, `${KEY}\n`);
    writeFileSync(providersFile, JSON.stringify([{ name: "p", models: [] }]));
    const env = {
      QUORVEL_WORKFLOW_BRIDGE_FILE: keyFile,
      QUORVEL_PROVIDERS_FILE: providersFile,
      QUORVEL_MCP: "not json",
      QUORVEL_PERMISSION_MODE: "yolo",
      QUORVEL_DELEGATION: "always",
      QUORVEL_FAST: "{",
      QUORVEL_ROUTE_MODEL: "cheap/",
    };
    const inputs = extension.readInputs(env);
    assert.equal(inputs.key, KEY);
    assert.deepEqual(inputs.providers, [{ name: "p", models: [] }]);
    assert.deepEqual(inputs.mcp, []);
    assert.equal(inputs.mode, "auto");
    assert.equal(inputs.delegation, "onRequest");
    assert.equal(inputs.fast, undefined);
    assert.equal(inputs.routeModel, undefined);
    assert.ok(!existsSync(keyFile) && !existsSync(providersFile));
    for (const name of ["QUORVEL_WORKFLOW_BRIDGE_FILE", "QUORVEL_PROVIDERS_FILE", "QUORVEL_MCP"]) assert.ok(!(name in env), name);
  });
});

describe("providers", () => {
  const NO_COST = { input: 0, output: 0, cacheRead: 0, cacheWrite: 0 };
  const register = (providers) => {
    const registered = new Map();
    extension.registerProviders({ registerProvider: (name, config) => registered.set(name, config) }, providers);
    return registered;
  };
  // A model as the host's definitions carry it.
  const defined = (extra) => ({
    id: "m", name: "M", reasoning: true, thinkingLevelMap: { minimal: null, low: "low", medium: null, high: "high", xhigh: null, max: null },
    adaptiveThinking: null, reasoningReplay: null, input: ["text"], contextWindow: 128000, maxTokens: 32000, ...extra,
  });

  test("a custom model is registered with a cost, so pi can price its replies; a given cost stays", () => {
    const priced = { id: "priced", cost: { input: 1, output: 2, cacheRead: 0, cacheWrite: 0 } };
    const registered = register([
      { name: "mock", api: "openai-responses", baseUrl: "http://127.0.0.1:1/v1", apiKey: "k", models: [{ id: "plain", name: "plain" }, priced] },
      { name: "", models: [] },
    ]);
    assert.deepEqual([...registered.keys()], ["mock"]);
    const [plain, kept] = registered.get("mock").models;
    assert.deepEqual(plain, { id: "plain", name: "plain", reasoning: false, cost: NO_COST });
    assert.deepEqual(kept, { ...priced, reasoning: false });
  });

  test("a definition without a name, an address or a key is skipped; the address loses its trailing slashes", () => {
    const base = { api: "openai-responses", baseUrl: "https://llm.example/v1///", apiKey: "k", models: [] };
    const registered = register([
      { ...base, name: "kept" },
      { ...base, name: "no-address", baseUrl: "" },
      { ...base, name: "no-key", apiKey: undefined },
      { ...base, name: "empty-key", apiKey: "" },
      { ...base, name: undefined },
    ]);
    assert.deepEqual([...registered.keys()], ["kept"]);
    assert.equal(registered.get("kept").baseUrl, "https://llm.example/v1");
    assert.equal(registered.get("kept").apiKey, "k");
  });

  test("each API gets its own switches from the model's reasoning, adaptive thinking and replay", () => {
    const cases = [
      // [api, model fields, the model's compat as pi gets it]
      ["anthropic-messages", { adaptiveThinking: true }, { forceAdaptiveThinking: true }],
      ["anthropic-messages", { adaptiveThinking: false }, undefined],
      ["openai-completions", {}, { supportsReasoningEffort: true }],
      ["openai-completions", { reasoningReplay: true }, { supportsReasoningEffort: true, requiresReasoningContentOnAssistantMessages: true }],
      ["openai-completions", { adaptiveThinking: true, reasoningReplay: false }, { supportsReasoningEffort: true }],
      ["openai-responses", { adaptiveThinking: true, reasoningReplay: true }, undefined],
    ];
    for (const [api, fields, compat] of cases) {
      const registered = register([{ name: "p", api, baseUrl: "https://llm.example", apiKey: "k", models: [defined(fields)] }]);
      const [model] = registered.get("p").models;
      assert.deepEqual(model.compat, compat, `${api} ${JSON.stringify(fields)}`);
      assert.equal("adaptiveThinking" in model || "reasoningReplay" in model, false);
      // The thinking map goes on as it came: a null level is not offered.
      assert.deepEqual(model.thinkingLevelMap, defined({}).thinkingLevelMap);
      assert.equal(model.reasoning, true);
    }
    const [plain] = register([{ name: "p", api: "openai-completions", baseUrl: "https://x", apiKey: "k", models: [defined({ reasoning: "yes" })] }])
      .get("p").models;
    assert.equal(plain.reasoning, false);
  });
});
