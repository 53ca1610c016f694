// The workflow driver against a fake host: start, tickets, results, pulses, detach, and the
// checks loop with real shell commands.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { load, tempDir } from "./bundle.mjs";
import { KEY, fakeContext, openEnvelope } from "./fakes.mjs";

const workflow = await load("workflow-runtime.mjs");
const { runSupervised } = await load("bash-runtime.mjs");

/** A host that hands out the given tickets one after another, then completes the run. */
function host(tickets, { pulse = { status: "running" }, probe } = {}) {
  const requests = [];
  const results = [];
  let next = 0;
  const answer = (title) => {
    const { payload } = openEnvelope(title);
    requests.push(payload);
    const reply = (() => {
      switch (payload.op) {
        case "start":
        case "resume":
          return { runId: "run-1", status: "running", ticket: tickets[next++] };
        case "next": {
          results.push(payload.result);
          const ticket = tickets[next++];
          return ticket ? { runId: "run-1", status: "running", ticket } : { runId: "run-1", status: "completed", delivered: true, reason: "The answer." };
        }
        case "pulse":
          return typeof pulse === "function" ? pulse() : pulse;
        case "probe":
          return { hash: probe ? probe() : "h" };
        default:
          return { recorded: true };
      }
    })();
    return Promise.resolve(JSON.stringify(reply));
  };
  return { answer, requests, results };
}

function drive(fake, executor, input = { goal: "find the bug" }, cwd = tempDir("quorvel-drive-")) {
  const { ctx } = fakeContext({ answer: fake.answer, cwd });
  const updates = [];
  const state = { channel: new workflow.ControlChannel(KEY), inputs: {}, executor, runShell: (command, cwd, options) => runSupervised(command, cwd, options) };
  return workflow.driveWorkflow(state, ctx, { toolCallId: "tool-1", input, onUpdate: (u) => updates.push(JSON.parse(u.content[0].text)) }).then((outcome) => ({ outcome, updates }));
}

const idleExecutor = { run: async () => ({ status: "completed", text: "report", usage: { input: 1, output: 1, cacheRead: 0, cacheWrite: 0 } }) };

describe("drive", () => {
  test("a seat's result names the provider, model and thinking its session ran with, for the host's receipt check", async () => {
    const fake = host([
      { id: "t1", stage: "plan", definition: { provider: "mock", model: "m1" } },
      { id: "t2", stage: "worker", definition: { provider: "mock", model: "m1" } },
      { id: "t3", stage: "judge", definition: { provider: "mock", model: "j1" } },
    ]);
    const ran = { t1: ["mock", "m1", "high"], t2: ["mock", "m1", "off"], t3: ["mock", "j1", ""] };
    let ticket = 0;
    const executor = {
      run: async () => {
        const [provider, model, thinking] = Object.values(ran)[ticket++];
        return { status: "completed", text: "{}", usage: { input: 1, output: 1, cacheRead: 0, cacheWrite: 0 }, provider, model, thinking };
      },
    };
    await drive(fake, executor);
    assert.deepEqual(fake.results.map((r) => [r.id, r.provider, r.model, r.thinking]), [
      ["t1", "mock", "m1", "high"],
      ["t2", "mock", "m1", "off"],
      ["t3", "mock", "j1", undefined],
    ]);
  });

  test("a fan-out of five readers, or over its pool, fails its ticket, and the run's answer is relayed", async () => {
    const branch = (id, tokenBudget = 10) => ({ id, title: id, goal: "g", tokenBudget });
    const fake = host([
      { id: "t1", stage: "research", branches: ["a", "b", "c", "d", "e"].map((id) => branch(id)), maxTokens: 1000 },
      { id: "t2", stage: "research", branches: [branch("a", 600), branch("b", 600)], maxTokens: 1000 },
      { id: "t3", stage: "research", branches: [branch("a", 400)], maxTokens: 1000 },
    ]);
    const { outcome, updates } = await drive(fake, idleExecutor);
    assert.deepEqual(fake.results.map((r) => [r.id, r.status, r.status === "failed" ? r.text : JSON.parse(r.text)[0].text]), [
      ["t1", "failed", "Invalid fan-out admission"],
      ["t2", "failed", "Investigation allocations exceed the shared exploration budget"],
      ["t3", "completed", "report"],
    ]);
    assert.deepEqual(outcome, { runId: "run-1", status: "completed", delivered: true, text: "The answer." });
    assert.deepEqual(updates.at(-1), { quorvel: "subagent", kind: "answer", workflowStage: "synthesis", text: "The answer." });
    const start = fake.requests[0];
    assert.deepEqual([start.op, start.entry, start.sourceCallId, start.start.goal], ["start", "tool", "tool-1", "find the bug"]);
    assert.equal(fake.requests.at(-1).op, "detach");
    assert.equal(fake.requests.at(-1).runId, "run-1");
    assert.ok(fake.requests.every((r) => r.driver === start.driver && r.scopeId === start.scopeId));
  });

  test("readers that together pass the shared pool are asked to wrap up while they work", async () => {
    const fake = host([{ id: "t1", stage: "research", maxTokens: 100, branches: [{ id: "a", goal: "g", tokenBudget: 50 }, { id: "b", goal: "g", tokenBudget: 50 }] }]);
    const wrapped = [];
    let started = 0;
    let release;
    const bothStarted = new Promise((resolve) => {
      release = resolve;
    });
    const executor = {
      run: async (options) => {
        options.onSession?.({}, { wrapUp: (reason) => wrapped.push([options.branchId, reason]) });
        if (++started === 2) release();
        await bothStarted;
        options.onEvent({ kind: "usage", usage: { input: 50, output: 5, cacheRead: 900, cacheWrite: 0 } });
        await new Promise((resolve) => setTimeout(resolve, 20));
        return { status: wrapped.length > 0 ? "partial" : "completed", text: `${options.branchId} found`, usage: { input: 50, output: 5, cacheRead: 900, cacheWrite: 0 } };
      },
    };
    await drive(fake, executor);
    assert.deepEqual(wrapped.map(([id]) => id).sort(), ["a", "b"]);
    assert.equal(wrapped[0][1], "Shared token pool reached; reporting existing findings until you choose to extend it");
    assert.deepEqual(fake.results[0].branches.map((b) => b.status), ["partial", "partial"]);
    assert.deepEqual(fake.results[0].usage, { input: 100, output: 10, cacheRead: 1800, cacheWrite: 0 });
  });

  test("a pulse that reads blocked cancels the drive; the ticket reports cancelled and the drive still detaches", async () => {
    const fake = host([{ id: "t1", stage: "synthesis", prompt: "sum up" }, { id: "t2", stage: "synthesis", prompt: "never run" }], { pulse: { status: "blocked" } });
    const executor = {
      run: (options) => new Promise((resolve) => options.signal.addEventListener("abort", () => resolve({ status: "cancelled", text: "", error: "stopped" }))),
    };
    await drive(fake, executor);
    assert.equal(fake.results[0].status, "cancelled");
    assert.equal(fake.results.length, 1, "no further ticket runs after the drive was cancelled");
    assert.ok(fake.requests.some((r) => r.op === "pulse"));
    assert.equal(fake.requests.at(-1).op, "detach");
  });

  test("a running reply without a ticket, or with a ticket without an id, is no executable ticket", async () => {
    for (const ticket of [undefined, null, "t1", {}, { stage: "synthesis" }, { id: "", stage: "synthesis" }]) {
      const fake = host([ticket]);
      let ran = 0;
      const executor = { run: async () => (ran += 1, { status: "completed", text: "x" }) };
      await assert.rejects(drive(fake, executor), { message: "The host returned no executable ticket." }, JSON.stringify(ticket));
      assert.equal(ran, 0);
      assert.equal(fake.requests.at(-1).op, "detach");
    }
  });

  test("two failed pulses and a good one do not cancel", async () => {
    let pulses = 0;
    const fake = host([{ id: "t1", stage: "synthesis", prompt: "sum up" }], {
      pulse: () => (++pulses <= 2 ? { error: "temporarily unavailable" } : { status: "running" }),
    });
    // The step ends once the third pulse has been answered (or the drive was cancelled).
    const executor = {
      run: (options) => new Promise((resolve) => {
        const check = setInterval(() => {
          if (pulses >= 3 || options.signal.aborted) {
            clearInterval(check);
            setTimeout(() => resolve({ status: options.signal.aborted ? "cancelled" : "completed", text: "ok", usage: {} }), 50);
          }
        }, 20);
      }),
    };
    await drive(fake, executor);
    assert.ok(pulses >= 3);
    assert.equal(fake.results[0].status, "completed");
  });
});

describe("checks", () => {
  test("a failing project check runs once more, one that exits 127 does not; verification is summed up", async () => {
    const fake = host([{ id: "v1", stage: "verify", commands: ["true"], sensors: ["exit 1", "exit 127", "printf 'a\\r\\n\\033[31mred\\033[0m'"], timeoutMs: 60_000 }]);
    const { updates } = await drive(fake, idleExecutor);
    const result = fake.results[0];
    assert.equal(result.status, "completed");
    assert.deepEqual(result.verification.map((r) => [r.command, r.exit]), [["true", 0]]);
    assert.deepEqual(result.sensors.map((r) => [r.exit, r.rerunExit]), [[1, 1], [127, undefined], [0, undefined]]);
    assert.equal(result.sensors[2].tail, "a\nred");
    assert.ok(updates.some((u) => u.kind === "terminal" && u.text === "1 verification command exited 0"));
  });

  test("the untouched tree's checks and the after-edit checks are bounded together", async () => {
    const long = "x".repeat(9_000);
    const checks = Array.from({ length: 10 }, (_, i) => `printf '${long}' # ${i}`);
    const fake = host([{ id: "w1", stage: "worker", prompt: "fix", sensorBaseline: checks, postEdit: checks, timeoutMs: 120_000 }]);
    const executor = {
      run: async (options) => {
        for (let i = 0; i < 2; i += 1) await options.afterEdit();
        return { status: "completed", text: JSON.stringify({ status: "completed" }) };
      },
    };
    await drive(fake, executor);
    const result = fake.results[0];
    assert.equal(result.sensorBaseline.length, 10);
    assert.equal(result.postEdit.length, 20);
    const records = [...result.sensorBaseline, ...result.postEdit];
    assert.ok(Buffer.byteLength(JSON.stringify(records.map((r) => r.tail))) <= workflow.TAILS_BUDGET_BYTES);
    assert.ok(result.sensorBaseline.every((r) => r.truncated && r.tail.length < long.length), "the untouched tree's tails are cut too");
  });

  test("a worker whose untouched-tree check changes the checkout stops before the worker", async () => {
    let probes = 0;
    const fake = host([{ id: "w1", stage: "worker", prompt: "fix", sensorBaseline: ["touch changed.txt"], timeoutMs: 60_000 }], { probe: () => `h${++probes}` });
    let workerRan = false;
    const executor = { run: async () => { workerRan = true; return { status: "completed", text: "" }; } };
    const checkout = tempDir("quorvel-drive-");
    const { updates } = await drive(fake, executor, undefined, checkout);
    assert.ok(existsSync(join(checkout, "changed.txt")), "the check ran in the ticket's checkout");
    assert.equal(workerRan, false);
    assert.deepEqual(JSON.parse(fake.results[0].text), { status: "blocked", summary: "The project's own checks changed the checkout before the worker started: touch changed.txt." });
    assert.ok(fake.results[0].sensorBaseline[0].movedTree);
    assert.deepEqual(fake.results[0].baselineMoved, ["touch changed.txt"], "the host is told which checks moved the checkout");
    assert.ok(updates.some((u) => u.text === "Stopped before the worker: touch changed.txt changed the checkout"));
  });
});
