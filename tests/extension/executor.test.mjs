// The executor's limits on a run: its time (a wrap-up request, then a stop three minutes later)
// and its turns (a wrap-up request at the limit, a stop after three more tool-calling turns),
// against a scripted nested session in place of pi's.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { load } from "./bundle.mjs";

const { AgentExecutor, TIME_BUDGET_EXCEEDED, TURN_LIMIT_EXCEEDED } = await load("agent-runtime.mjs");
const { watchParentStop } = await load("child-session.ts");

const settle = () => new Promise((resolve) => setImmediate(resolve));
const toolTurn = { role: "assistant", content: [{ type: "text", text: "looking" }, { type: "toolCall", id: "c", name: "read", arguments: { path: "a" } }] };
const answer = (text) => ({ role: "assistant", content: [{ type: "text", text }] });

/** A nested session whose prompt ends when the test says so, or when it is aborted. */
function scriptedSession() {
  const listeners = [];
  const session = {
    steered: [],
    aborted: 0,
    lastText: "",
    subscribe(listener) {
      listeners.push(listener);
      return () => listeners.splice(listeners.indexOf(listener), 1);
    },
    prompt() {
      return new Promise((resolve) => {
        session.finish = resolve;
      });
    },
    async steer(words) {
      session.steered.push(words);
    },
    async abort() {
      session.aborted += 1;
      session.finish?.();
    },
    emit(event) {
      if (event.message?.content) {
        const text = event.message.content.filter((part) => part.type === "text").map((part) => part.text).join("");
        if (text) session.lastText = text;
      }
      for (const listener of [...listeners]) listener(event);
    },
    turn(message) {
      session.emit({ type: "message_end", message });
      session.emit({ type: "turn_end", message });
    },
    getLastAssistantText: () => session.lastText,
    dispose() {},
  };
  return session;
}

function executor() {
  const session = scriptedSession();
  const runner = new AgentExecutor({ channel: { available: false }, inputs: {} }, { watchParentStop });
  runner.openSession = async () => ({ session, sessionManager: { getSessionFile: () => undefined } });
  return { runner, session };
}

describe("time limit", () => {
  for (const [what, keepsGoing, want] of [
    ["a run that reports after the wrap-up request ends partial with its report", false, { status: "partial", text: "what I found", error: undefined }],
    ["a run still going three minutes after the request is stopped", true, { status: "failed", text: "looking", error: TIME_BUDGET_EXCEEDED }],
  ]) {
    test(what, async (t) => {
      t.mock.timers.enable({ apis: ["setTimeout"] });
      const { runner, session } = executor();
      const events = [];
      const outcome = runner.run({ prompt: "find it", writing: false, timeoutMs: 60_000, onEvent: (record) => events.push(record) });
      await settle();
      session.turn(toolTurn);
      t.mock.timers.tick(59_999);
      assert.deepEqual(session.steered, []);
      t.mock.timers.tick(1);
      assert.equal(session.steered.length, 1);
      assert.match(session.steered[0], /Time limit reached; reporting existing findings/);
      assert.ok(events.some((record) => record.kind === "progress" && record.text === "Time limit reached; reporting existing findings"));
      if (keepsGoing) {
        session.turn(toolTurn);
        t.mock.timers.tick(3 * 60_000 - 1);
        assert.equal(session.aborted, 0);
        t.mock.timers.tick(1);
        assert.equal(session.aborted, 1);
      } else {
        session.turn(answer("what I found"));
        session.finish();
      }
      const result = await outcome;
      assert.deepEqual({ status: result.status, text: result.text, error: result.error }, want);
      // Nothing is left to fire once the run is over.
      t.mock.timers.tick(10 * 60_000);
      assert.equal(session.aborted, keepsGoing ? 1 : 0);
    });
  }
});

describe("turn limit", () => {
  for (const [what, maxTurns, after, want] of [
    ["a run that answers after the wrap-up request ends partial with its report", 4, [answer("the report")], { status: "partial", error: undefined, turns: 5, aborted: 0 }],
    ["two more tool-calling turns are let through; the third is stopped", 4, [toolTurn, toolTurn, toolTurn], { status: "failed", error: TURN_LIMIT_EXCEEDED, turns: 7, aborted: 1 }],
    ["one-shot runs have a limit of 150", undefined, [toolTurn, toolTurn, toolTurn], { status: "failed", error: TURN_LIMIT_EXCEEDED, turns: 153, aborted: 1 }],
  ]) {
    test(what, async () => {
      const { runner, session } = executor();
      const outcome = runner.run({ prompt: "find it", writing: false, maxTurns });
      await settle();
      const limit = maxTurns ?? 150;
      for (let turn = 1; turn <= limit; turn += 1) {
        session.turn(toolTurn);
        assert.equal(session.steered.length, turn === limit ? 1 : 0, `steers after turn ${turn}`);
      }
      assert.match(session.steered[0], new RegExp(`Turn limit of ${limit} reached; reporting existing findings`));
      for (const [index, message] of after.entries()) {
        assert.equal(session.aborted, 0, `no stop before turn ${limit + index + 1}`);
        session.turn(message);
      }
      if (want.aborted === 0) session.finish();
      const result = await outcome;
      assert.deepEqual({ status: result.status, error: result.error, turns: result.turns, aborted: session.aborted }, want);
      assert.equal(session.steered.length, 1, "one wrap-up request");
    });
  }
});

describe("a nested session's tools", () => {
  test("are its definition's list, an empty one included; a reader never gets a writing tool", async () => {
    const made = [];
    class DefaultResourceLoader {
      async reload() {}
    }
    const kit = {
      DefaultResourceLoader,
      getAgentDir: () => "/agents",
      SessionManager: { inMemory: () => ({}) },
      createAgentSession: async (options) => {
        made.push(options.tools);
        return { session: {} };
      },
    };
    const runner = new AgentExecutor({ channel: { available: false }, inputs: {} }, kit);
    const cases = [
      [true, [], []],
      [true, ["read", "bash"], ["read", "bash"]],
      [true, undefined, undefined],
      [false, [], []],
      [false, ["read", "bash", "edit"], ["read"]],
      [false, undefined, ["read", "grep", "find", "ls", "notes", "history", "get_context_remaining"]],
    ];
    for (const [writing, tools, expected] of cases) {
      made.length = 0;
      await runner.openSession({ ctx: { cwd: "/w" }, writing, spec: { prompt: "p", tools } });
      assert.deepEqual(made, [expected], JSON.stringify([writing, tools]));
    }
  });
});

describe("a one-shot subagent's result", () => {
  const cases = [
    // [outcome, isError, text]
    [{ status: "completed", text: "found it", usage: { input: 2 } }, false, "found it"],
    [{ status: "cancelled", text: "", error: "stopped", usage: { input: 3 } }, true, "stopped"],
    [{ status: "failed", text: "", usage: { input: 4 } }, true, "The subagent failed."],
  ];
  for (const [outcome, isError, text] of cases) {
    test(`a ${outcome.status} run keeps its status and usage in the details`, async () => {
      const runner = new AgentExecutor({ channel: { available: false }, inputs: {} }, { watchParentStop });
      runner.run = async () => outcome;
      const result = await runner.runOnce({ ctx: {}, callId: "c1", description: "d", prompt: "p" });
      assert.equal(result.isError === true, isError);
      assert.equal(result.content[0].text, text);
      assert.deepEqual(result.details, { status: outcome.status, usage: outcome.usage });
    });
  }
});
