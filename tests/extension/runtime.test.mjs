// Subagents, background jobs, the judge tool, the fast tier and the bounding of check tails,
// against a fake executor and a fake host.

import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, test } from "node:test";
import { load } from "./bundle.mjs";
import { KEY, fakeContext, fakePi, openEnvelope } from "./fakes.mjs";

const { ControlChannel, boundTails } = await load("workflow-runtime.mjs");
const { SubagentRegistry, parseAgentFile, readAgentDefinitions } = await load("subagent-registry.mjs");
const { BackgroundJobs, settledSentence } = await load("background-runtime.mjs");
const { askJudge } = await load("judge-tool.mjs");
const { FastTiers, applyTier, readFastTier } = await load("fast-runtime.mjs");

/** An executor whose turns end when the test says so. */
function fakeExecutor() {
  const turns = [];
  return {
    turns,
    run(options) {
      return new Promise((resolve) => {
        const turn = {
          options,
          streaming: true,
          steered: [],
          finish: (text = "done") => resolve({ status: "completed", text, usage: { input: 3, output: 4, cacheWrite: 0 } }),
          fail: (error) => resolve({ status: "failed", text: "", error }),
        };
        options.onSession?.({ isStreaming: true, steer: async (words) => turn.steered.push(words) });
        options.signal?.addEventListener("abort", () => resolve({ status: "cancelled", text: "", error: "stopped" }));
        turns.push(turn);
      });
    },
  };
}

const tick = () => new Promise((resolve) => setImmediate(resolve));

function setup() {
  const { ctx, notices } = fakeContext();
  const state = { channel: new ControlChannel(KEY), inputs: {}, executor: fakeExecutor(), rootContext: ctx };
  const snapshots = () => notices.filter((n) => n.message.startsWith("{")).map((n) => openEnvelope(n.message).payload);
  return { state, ctx, notices, snapshots };
}

describe("named subagents", () => {
  test("a ninth live subagent is refused until one has exited", async () => {
    const { state, ctx } = setup();
    const registry = new SubagentRegistry(state);
    const entries = [];
    for (let i = 0; i < 8; i += 1) entries.push(registry.spawn(ctx, { name: `r${i}`, prompt: "look" }));
    assert.throws(() => registry.spawn(ctx, { name: "ninth", prompt: "look" }), { message: "At most 8 subagents may live at once; stop one first." });
    registry.stop(ctx, entries[0].handle);
    await tick();
    assert.equal(entries[0].state, "exited");
    assert.match(registry.spawn(ctx, { name: "ninth", prompt: "look" }).handle, /^[0-9a-f]{8}$/);
  });

  test("sixteen exited entries are kept; a spawn past them drops the oldest first", async () => {
    const { state, ctx } = setup();
    let clock = 0;
    const registry = new SubagentRegistry(state, { now: () => (clock += 1) });
    const exited = [];
    for (let i = 0; i < 17; i += 1) {
      const entry = registry.spawn(ctx, { name: `r${i}`, prompt: "look" });
      registry.stop(ctx, entry.handle);
      await tick();
      exited.push(entry.handle);
      if (i === 15) assert.equal([...registry.entries.values()].filter((e) => e.state === "exited").length, 16);
    }
    // The seventeenth spawn found sixteen exited entries and kept them all; its own exit made
    // seventeen, and the next spawn drops only the oldest.
    assert.equal(registry.entries.size, 17);
    registry.spawn(ctx, { name: "next", prompt: "look" });
    const kept = [...registry.entries.values()].filter((e) => e.state === "exited").map((e) => e.handle);
    assert.deepEqual(kept, exited.slice(1));
  });

  test("names, prompts and messages are checked", () => {
    const { state, ctx } = setup();
    const registry = new SubagentRegistry(state);
    for (const name of ["", "a\nb", "x".repeat(65)]) assert.throws(() => registry.spawn(ctx, { name, prompt: "p" }), { message: "A subagent name is one line of 1 to 64 characters." });
    assert.ok(registry.spawn(ctx, { name: "😀".repeat(64), prompt: "p" }));
    assert.throws(() => registry.spawn(ctx, { name: "ok", prompt: " " }), { message: "spawn needs a prompt." });
    assert.throws(() => registry.send(ctx, "deadbeef", "hi"), { message: "Unknown subagent: deadbeef" });
  });

  test("a send steers a streaming turn, queues a follow-up, and refuses a seventeenth queued message", async () => {
    const { state, ctx } = setup();
    const registry = new SubagentRegistry(state);
    const entry = registry.spawn(ctx, { name: "worker", prompt: "start" });
    await tick();
    assert.equal(registry.send(ctx, entry.handle, "look at b too"), "steered");
    assert.deepEqual(state.executor.turns[0].steered, ["look at b too"]);
    for (let i = 0; i < 16; i += 1) assert.equal(registry.send(ctx, entry.handle, `next ${i}`, true), "queued");
    assert.throws(() => registry.send(ctx, entry.handle, "one more", true), { message: `Subagent ${entry.handle} already has 16 messages queued.` });
  });

  test("a wait returns only after the first turn, with its reply; a stopped wait returns at once", async () => {
    const { state, ctx, snapshots } = setup();
    const registry = new SubagentRegistry(state);
    const entry = registry.spawn(ctx, { name: "reader", prompt: "read" });
    await tick();
    let done = false;
    const waiting = registry.wait(entry.handle).then((result) => {
      done = true;
      return result;
    });
    await tick();
    assert.equal(done, false);
    state.executor.turns[0].finish("found it");
    assert.equal((await waiting).lastText, "found it");
    const controller = new AbortController();
    registry.send(ctx, entry.handle, "again");
    const stopped = registry.wait(entry.handle, { signal: controller.signal });
    controller.abort();
    await assert.rejects(stopped, { message: "The wait was stopped." });
    const rows = snapshots().filter((p) => p.kind === "entry");
    const withText = rows.filter((p) => p.lastText !== null).map((p) => p.lastText);
    assert.deepEqual(withText, ["found it"], "lastText is sent once, then null while unchanged");
    assert.equal(rows.at(-1).totalTokens, 7);
  });

  test("after a failed turn the queued messages are still delivered, one turn each", async () => {
    const { state, ctx, snapshots } = setup();
    const registry = new SubagentRegistry(state);
    const entry = registry.spawn(ctx, { name: "worker", prompt: "start" });
    await tick();
    assert.equal(registry.send(ctx, entry.handle, "then this", true), "queued");
    state.executor.turns[0].fail("The provider refused the request.");
    await tick();
    assert.ok(snapshots().some((p) => p.kind === "entry" && p.state === "error" && p.error === "The provider refused the request."));
    assert.equal(state.executor.turns.length, 2, "the queued message starts the next turn");
    assert.equal(state.executor.turns[1].options.prompt, "then this");
    assert.equal(entry.state, "busy");
    state.executor.turns[1].finish("did it");
    const done = await registry.wait(entry.handle);
    assert.deepEqual([done.state, done.lastText, done.turns, done.error], ["idle", "did it", 2, ""]);
  });

  test("host controls are answered with a signed result; one that is not JSON is only told", async () => {
    const { state, ctx, notices, snapshots } = setup();
    const registry = new SubagentRegistry(state);
    const entry = registry.spawn(ctx, { name: "helper", prompt: "go" });
    await tick();
    await registry.control(ctx, JSON.stringify({ action: "rename", handle: entry.handle, name: "renamed", requestId: "r1" }));
    await registry.control(ctx, JSON.stringify({ action: "explode", handle: entry.handle, requestId: "r2" }));
    await registry.control(ctx, "{not json");
    const results = snapshots().filter((p) => p.quorvel === "subagent_control_result");
    assert.deepEqual(results.map((r) => [r.requestId, r.ok, r.error]), [["r1", true, undefined], ["r2", false, "That subagent control is not one quorvel sends."]]);
    const told = notices.filter((n) => !n.message.startsWith("{")).map((n) => n.message);
    assert.deepEqual(told, ["Renamed the subagent to renamed.", "That subagent control is not one quorvel sends.", "That subagent control could not be read."]);
  });
});

describe("named-agent files", () => {
  test("are read as the host reads them", () => {
    const rendered = "---\nname: w-plan\nprovider: mock\nmodel: m1\nthinking: default\ntools: read, grep\n---\n\nPlan it.\n";
    const cases = [
      [rendered, { name: "w-plan", provider: "mock", model: "m1", tools: ["read", "grep"], writing: false, prompt: "Plan it." }],
      ["---\nthinking: Default\nmodel: \"m2\"\nprovider: \"\n---\nP", { thinking: "Default", model: "m2", provider: '"', tools: ["read", "grep", "find", "ls"], writing: false, prompt: "P" }],
      ["---\ntools:\nmodel-2: x\nmodel 3: y\n---rest\nmore", { tools: [], writing: false, prompt: "rest\nmore" }],
      ["---\ntools: read, , bash\nthinking:\n---\n", { tools: ["read", "bash"], writing: true, prompt: "" }],
      ["---\r\nname: crlf\r\n---\r\nP", undefined],
      // A line's value runs to its line feed: a CR or a line separator inside it does not end it.
      ["---\ntools: read, grep\r\nmodel: m\u2028x\r\n---\nP", { model: "m\u2028x", tools: ["read", "grep"], writing: false, prompt: "P" }],
      ["---\ntools:\u2029edit,\u0085read\u3000\n---\n\u0085P\u00a0", { tools: ["edit", "read"], writing: true, prompt: "P" }],
      ["---\ntools: \ufeffread\n---\nP", { tools: ["\ufeffread"], writing: false, prompt: "P" }],
      ["\n---\nname: late\n---\nP", undefined],
      ["Only a prompt.", undefined],
      ["---\nname: open\n", undefined],
    ];
    for (const [text, expected] of cases) assert.deepEqual(parseAgentFile(text), expected, JSON.stringify(text));
  });

  test("a file the rules refuse defines no agent, and a file's name is its agent's", () => {
    const dir = mkdtempSync(join(tmpdir(), "quorvel-agents-"));
    try {
      writeFileSync(join(dir, "kept.md"), "---\nthinking: high\n---\nKept.");
      writeFileSync(join(dir, "Flow-1.plan.md"), "---\nname: planner\nmodel: m1\n---\nPlan.");
      writeFileSync(join(dir, "crlf.md"), "---\r\nthinking: high\r\n---\r\nRefused.");
      writeFileSync(join(dir, "plain.md"), "No front matter.");
      writeFileSync(join(dir, ".hidden.md"), "---\nname: hidden\n---\nRefused.");
      writeFileSync(join(dir, "my flow-plan.md"), "---\nname: spaced\n---\nRefused.");
      writeFileSync(join(dir, "latin1.md"), Buffer.from("---\nmodel: caf\xe9\n---\nRefused.", "latin1"));
      writeFileSync(join(dir, "bom.md"), "\ufeff---\nmodel: m\n---\nRefused.");
      const agents = readAgentDefinitions(dir);
      assert.deepEqual([...agents.keys()], ["Flow-1.plan", "kept"]);
      assert.equal(agents.get("kept").thinking, "high");
      assert.equal(agents.get("Flow-1.plan").name, "Flow-1.plan");
      assert.equal(agents.get("Flow-1.plan").model, "m1");
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe("background jobs", () => {
  test("a moved shell call is answered at once, runs on, and is told with its exit code and seconds", async () => {
    const { state, ctx, snapshots } = setup();
    let clock = 1_000_000;
    const told = [];
    state.rootApi = { sendMessage: (message, options) => told.push({ message, options }) };
    const jobs = new BackgroundJobs(state, { now: () => clock });
    let finish;
    let lifted = false;
    const answer = jobs.runMovable(ctx, {
      tool: "bash",
      callId: "call-7",
      label: "npm test",
      liftTimeout: () => {
        lifted = true;
      },
      run: () => new Promise((resolve) => {
        finish = resolve;
      }),
    });
    const job = jobs.moveToBackground(ctx, "call-7");
    const moved = await answer;
    assert.ok(lifted, "the shell call's time limit is lifted");
    assert.match(moved.content[0].text, new RegExp(`^The user moved this command to the background as job ${job.id}\\. It is still running, without a timeout\\.`));
    assert.ok(jobs.holdsLease("call-7"));
    clock += 7_400;
    finish({ content: [{ type: "text", text: "2 failing\nCommand exited with code 2" }], structuredContent: { exit_code: 2 }, isError: true });
    await tick();
    assert.equal(told[0].message.content, `Background job ${job.id} (command: npm test) finished with exit code 2 after 7s.\n\n2 failing\nCommand exited with code 2`);
    assert.deepEqual(told[0].options, { triggerTurn: true, deliverAs: "followUp" });
    const last = snapshots().filter((p) => p.quorvel === "background_job").at(-1);
    assert.deepEqual([last.state, last.exitCode, last.endedAt - last.startedAt], ["done", 2, 7_400]);
    assert.throws(() => jobs.moveToBackground(ctx, "call-7"), { message: "That call is not running, or has already finished." });
  });

  test("a ninth running job is refused, and a job stopped by the user is told at the next turn", async () => {
    const { state, ctx } = setup();
    const told = [];
    state.rootApi = { sendMessage: (message, options) => told.push({ message, options }) };
    const jobs = new BackgroundJobs(state);
    for (let i = 0; i < 9; i += 1) {
      jobs.runMovable(ctx, { tool: "agent", callId: `c${i}`, label: `job ${i}`, run: (signal) => new Promise((resolve, reject) => signal.addEventListener("abort", () => reject(new Error("stopped")))) });
    }
    const moved = [];
    for (let i = 0; i < 8; i += 1) moved.push(jobs.moveToBackground(ctx, `c${i}`));
    assert.throws(() => jobs.moveToBackground(ctx, "c8"), { message: "At most 8 jobs may run in the background at once." });
    jobs.stopJob(ctx, moved[0].id);
    await tick();
    assert.equal(moved[0].state, "stopped");
    assert.match(told[0].message.content, /^Background job [0-9a-f]{8} \(subagent: job 0\) was stopped by the user after 0s\./);
    assert.deepEqual(told[0].options, { deliverAs: "nextTurn" });
    assert.throws(() => jobs.stopJob(ctx, "ffffffff"), { message: "Unknown background job: ffffffff" });
  });

  test("the settled sentence", () => {
    assert.equal(settledSentence({ id: "0a1b2c3d", tool: "bash", label: "make", state: "failed", startedAt: 0, endedAt: 2_999, tail: "" }), "Background job 0a1b2c3d (command: make) failed after 2s.");
  });
});

describe("judge tool", () => {
  const question = { type: "noul", instructions: "Is it done?" };
  test("nine questions are not asked", async () => {
    const { state, ctx } = setup();
    const questions = Object.fromEntries(Array.from({ length: 9 }, (_, i) => [`q${i}`, question]));
    const { ctx: silent, selects } = fakeContext();
    const result = await askJudge(state, silent, { state: "s", questions });
    assert.equal(result.content[0].text, "Not asked: judge takes at most 8 questions per call.");
    assert.equal(selects.length, 0);
    void ctx;
  });

  test("no classifier, and answers from an uncalibrated stand-in", async () => {
    const state = { channel: new ControlChannel(KEY) };
    const none = fakeContext({ answer: () => '{"answers":null,"calibrated":null}' });
    assert.equal((await askJudge(state, none.ctx, { state: {}, questions: { q: question } })).content[0].text, "Not answered: no classifier is configured for this project. Report what you read on your own judgement.");
    const request = openEnvelope(none.selects[0].title).payload;
    assert.deepEqual([request.op, request.set], ["judge", "reader_judge"]);
    const stand = fakeContext({ answer: () => '{"answers":{"q":{"noul":0.9}},"calibrated":false}' });
    const answered = await askJudge(state, stand.ctx, { state: {}, questions: { q: question } });
    assert.match(answered.content[0].text, /^Answered by a stand-in model, without calibrated probabilities/);
    assert.deepEqual(answered.structuredContent, { answers: { q: { noul: 0.9 } }, calibrated: false });
  });

  test("each question's shape is left to the host: labelled choices are asked, and the host's refusal is told", async () => {
    const state = { channel: new ControlChannel(KEY) };
    const refusal = "choice pick needs 2 to 8 labelled criteria";
    const host = fakeContext({ answer: (title) => (openEnvelope(title).payload.questions.pick.criteria.only ? JSON.stringify({ error: refusal }) : '{"answers":{"pick":{"choice":"fast"}},"calibrated":true}') });
    const labelled = { type: "choice", instructions: "Which is it?", criteria: { fast: "It is fast.", slow: { what: "It is slow." } } };
    const asked = await askJudge(state, host.ctx, { state: {}, questions: { pick: labelled } });
    assert.deepEqual(asked.structuredContent, { answers: { pick: { choice: "fast" } }, calibrated: true });
    assert.deepEqual(openEnvelope(host.selects[0].title).payload.questions, { pick: labelled });
    const refused = await askJudge(state, host.ctx, { state: {}, questions: { pick: { type: "choice", instructions: "pick", criteria: { only: "x" } } } });
    assert.equal(refused.content[0].text, `Not answered: ${refusal}`);
    for (const [questions, problem] of [[[question], "judge needs questions keyed by id"], [{}, "judge needs at least one question"]]) {
      assert.equal((await askJudge(state, host.ctx, { state: {}, questions })).content[0].text, `Not asked: ${problem}.`);
    }
    assert.equal(host.selects.length, 2);
  });
});

describe("fast tier", () => {
  const tier = readFastTier(JSON.stringify({ provider: "anthropic", model: "m1", field: "speed", value: "fast", beta: "fast-1", multiplier: 2 }));
  const model = { provider: "anthropic", id: "m1" };

  test("written only for its own model, never over a field the body has, the beta once", () => {
    assert.deepEqual(applyTier(tier, { model: "m1", betas: ["fast-1"] }), { model: "m1", speed: "fast", betas: ["fast-1"] });
    assert.equal(applyTier(tier, { speed: "standard" }), undefined);
    const { ctx } = fakeContext();
    const fast = new FastTiers({ inputs: { fast: tier }, channel: new ControlChannel(KEY) });
    assert.equal(fast.beforeRequest({ ...ctx, model: { provider: "anthropic", id: "cheap" } }, { model: "cheap" }), undefined);
    assert.equal(fast.beforeRequest({ ...ctx, model }, { model: "m1" }).speed, "fast");
  });

  test("a refusal turns the tier off once and is told once; an overload is not a refusal", () => {
    const { ctx, notices } = fakeContext();
    const fast = new FastTiers({ inputs: { fast: tier }, channel: new ControlChannel(KEY) });
    const withModel = { ...ctx, model };
    fast.beforeRequest(withModel, {});
    assert.equal(fast.afterMessage(withModel, { role: "assistant", stopReason: "error", errorMessage: "529 overloaded: fast mode busy" }), undefined);
    fast.beforeRequest(withModel, {});
    const rewritten = fast.afterMessage(withModel, { role: "assistant", stopReason: "error", errorMessage: "speed is not enabled for this organization" });
    assert.equal(rewritten.message.errorMessage, "Fast isn't available on this account; running at standard speed. Try your request again without the fast tier. (speed is not enabled for this organization)");
    assert.equal(fast.beforeRequest(withModel, {}), undefined, "later requests go out without the tier");
    fast.sentWithTier = true;
    fast.afterMessage(withModel, { role: "assistant", stopReason: "error", errorMessage: "speed is not enabled" });
    const told = notices.map((n) => openEnvelope(n.message).payload);
    assert.deepEqual(told, [{ quorvel: "fast_refused", v: 1, provider: "anthropic", model: "m1" }]);
  });
});

describe("a seat's own fast tier", () => {
  test("goes into its nested session's requests and is refused for the whole process, told once", async () => {
    const seat = readFastTier({ provider: "openai", model: "o9", field: "service_tier", value: "priority" });
    const { ctx, notices } = fakeContext();
    const fast = new FastTiers({ inputs: {}, channel: new ControlChannel(KEY) });
    const { pi, emit } = fakePi();
    fast.installSeat(pi, seat, () => ctx);
    const child = { ...ctx, model: { provider: "openai", id: "o9" } };
    assert.deepEqual(await emit("before_provider_request", { payload: { model: "o9" } }, child), { model: "o9", service_tier: "priority" });
    const rewritten = await emit("message_end", { message: { role: "assistant", stopReason: "error", errorMessage: "Invalid service tier for this project" } }, child);
    assert.match(rewritten.message.errorMessage, /^Fast isn't available on this account; running at standard speed\. Try your request again without the fast tier\. \(Invalid service tier/);
    assert.equal(await emit("before_provider_request", { payload: { model: "o9" } }, child), undefined);
    assert.deepEqual(notices.map((n) => openEnvelope(n.message).payload), [{ quorvel: "fast_refused", v: 1, provider: "openai", model: "o9" }]);
  });
});

describe("check tails", () => {
  const bytes = (records) => records.reduce((sum, r) => sum + Buffer.byteLength(JSON.stringify(r.tail)), 0);

  test("thirty 8,000-character tails are bounded to 120,000 bytes by cutting the passing ones first", () => {
    const records = Array.from({ length: 30 }, (_, i) => ({ command: `check ${i}`, exit: i < 25 ? 0 : 1, tail: `${i}`.padEnd(8000, "x") }));
    boundTails(records);
    assert.ok(bytes(records) <= 120_000);
    assert.equal(records[0].tail.length, 500);
    assert.ok(records[0].truncated);
    assert.equal(records[29].tail.length, 8000, "failing tails stay whole when cutting the passing ones is enough");
    assert.ok(records[29].tail.endsWith("x"), "a tail keeps its end");
  });

  test("when every command failed, all tails go to 4,000, then 1,000", () => {
    const records = Array.from({ length: 40 }, (_, i) => ({ command: `c${i}`, exit: 1, tail: "y".repeat(8000) }));
    boundTails(records);
    assert.ok(bytes(records) <= 120_000);
    assert.deepEqual([...new Set(records.map((r) => r.tail.length))], [1000]);
    const few = [{ command: "a", exit: 0, tail: "short" }];
    boundTails(few);
    assert.equal(few[0].truncated, undefined);
  });
});
