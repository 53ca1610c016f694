// Drives one fan-out ticket of two readers through the extension's workflow driver and its real
// executor, with scripted nested sessions in place of pi's, and prints each trace event the
// driver sends the host, one JSON line each, then the step result's branches. Reader "a" reads a
// file and reports; reader "b" spends the shared pool and is asked to wrap up. A host-side test
// applies the events to its own run records.

import { createHmac } from "node:crypto";
import { load } from "../bundle.mjs";

const KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";
const workflow = await load("workflow-runtime.mjs");
const { AgentExecutor } = await load("agent-runtime.mjs");
const { watchParentStop } = await load("child-session.ts");

function open(title) {
  const envelope = JSON.parse(title);
  const mac = createHmac("sha256", KEY).update(`${envelope.sequence}:${envelope.payload}`).digest("hex");
  if (mac !== envelope.mac) throw new Error("bad envelope");
  return JSON.parse(envelope.payload);
}

// The ticket: the host's own when given (argv[2], JSON), else this one; argv[3] "fresh" makes a
// keyed session fail to reopen.
const given = process.argv[2] ? JSON.parse(process.argv[2]) : undefined;
const reopens = process.argv[3] !== "fresh";
const prompts = {};
const ticket = given ?? {
  id: "attempt-1",
  stage: "research",
  maxTokens: 1000,
  timeoutMs: 60_000,
  branches: [
    { id: "a", title: "A", goal: "read a", tokenBudget: 400 },
    { id: "b", title: "B", goal: "read b", tokenBudget: 400, resume: "B had begun on src/b.txt.", sessionKey: "key-b" },
  ],
};

const traces = [];
let result;
const answer = async (title) => {
  const payload = open(title);
  if (payload.op === "start") return JSON.stringify({ runId: "run-1", status: "running", ticket });
  if (payload.op === "trace") {
    traces.push(payload.event);
    return JSON.stringify({ recorded: true });
  }
  if (payload.op === "next") {
    result = payload.result;
    return JSON.stringify({ runId: "run-1", status: "completed", delivered: false, reason: null });
  }
  if (payload.op === "pulse") return JSON.stringify({ status: "running" });
  return JSON.stringify({ recorded: true });
};

const toolTurn = (path, input) => ({
  role: "assistant",
  content: [{ type: "toolCall", id: `call-${path}`, name: "read", arguments: { path } }],
  usage: { input, output: 10, cacheRead: 0, cacheWrite: 0 },
});
const report = (text) => ({ role: "assistant", content: [{ type: "text", text }], usage: { input: 5, output: 5, cacheRead: 0, cacheWrite: 0 } });

/** A nested session that plays one reader's turns when prompted. */
function scriptedSession(branch) {
  const listeners = [];
  let last = "";
  const emit = (event) => {
    for (const listener of [...listeners]) listener(event);
  };
  const turn = (message) => {
    emit({ type: "turn_start" });
    const text = message.content.filter((part) => part.type === "text").map((part) => part.text).join("");
    if (text) last = text;
    emit({ type: "message_end", message });
    for (const part of message.content.filter((item) => item.type === "toolCall")) {
      emit({ type: "tool_execution_start", toolCallId: part.id, toolName: part.name, args: part.arguments });
      emit({ type: "tool_execution_end", toolCallId: part.id, toolName: part.name, result: { content: [{ type: "text", text: "contents" }] }, isError: false });
    }
    emit({ type: "turn_end", message });
  };
  const session = {
    model: { provider: "mock", id: "mock-model" },
    thinkingLevel: "off",
    subscribe(listener) {
      listeners.push(listener);
      return () => listeners.splice(listeners.indexOf(listener), 1);
    },
    async prompt(text) {
      prompts[branch] = text;
      await new Promise((resolve) => setImmediate(resolve));
      if (branch === "a") {
        turn(toolTurn("src/a.txt", 100));
        turn(report("A found it."));
      } else {
        // Over the shared pool together with reader "a": reader "b" is asked to wrap up.
        turn(toolTurn("src/b.txt", 950));
        await new Promise((resolve) => setImmediate(resolve));
        turn(report("B reports what it has."));
      }
    },
    async steer() {},
    async abort() {},
    getLastAssistantText: () => last,
    dispose() {},
  };
  return session;
}

const channel = new workflow.ControlChannel(KEY);
const ctx = { hasUI: true, cwd: process.cwd(), ui: { select: (title) => answer(title), notify: () => {} } };
const state = { channel, inputs: {}, rootContext: ctx };
state.executor = new AgentExecutor(state, { watchParentStop });
state.executor.openSession = async (options) => ({
  session: scriptedSession(options.branchId),
  sessionManager: { getSessionFile: () => undefined },
  reopened: reopens && typeof options.sessionKey === "string",
});

await workflow.driveWorkflow(state, ctx, { toolCallId: "tool-1", input: { goal: "find it" }, onUpdate: () => {} });
for (const event of traces) process.stdout.write(`${JSON.stringify(event)}\n`);
process.stdout.write(`${JSON.stringify({ result: result?.branches ?? null, prompts })}\n`);
