// Plays one turn end in a window's last stretch, before the reminder line, through the context
// self-management of the extension (fresh windows on), and prints each classifier reading it
// asks the host for, {set, state}, one JSON line each, for a host-side test to put to the host's
// question sets.

import { join } from "node:path";
import { load, tempDir } from "../bundle.mjs";
import { KEY, fakeContext, fakePi } from "../fakes.mjs";

const context = await load("context.ts");
const { ControlChannel } = await load("workflow-runtime.mjs");

const home = tempDir("quorvel-readings-");
const config = { taskId: "task-7", notesDir: join(home, "notes"), sessionFile: join(home, "session.jsonl"), historyFiles: [], enabled: true };
const readings = [];
const state = {
  inputs: { context: config, memory: {}, mode: "auto" },
  channel: new ControlChannel(KEY),
  lastRequest: "Make the parser faster.",
  lastAssistantText: "The lexer is done.",
  judge: { decide: async (_ctx, set, judged) => (readings.push({ set, state: judged }), undefined) },
};
const branch = [
  { type: "message", id: "e1", message: { role: "user", content: [{ type: "text", text: "Make the parser faster." }] } },
  { type: "message", id: "e2", message: { role: "assistant", content: [{ type: "text", text: "Looking at the lexer." }] } },
];
const fake = fakePi({ settings: { compaction: { enabled: true, reserveTokens: 16_384 } }, activeTools: ["read"] });
context.installContext(fake.pi, state);
const { ctx } = fakeContext();
const usage = context.budgetOf(128_000, true, 16_384).reminderLine - 1_000;
ctx.getContextUsage = () => ({ tokens: usage, contextWindow: 128_000, percent: null });
ctx.getSystemPrompt = () => "You are pi.";
ctx.sessionManager.getBranch = () => branch;
await fake.commands.get(context.CONTEXT_WINDOWS_COMMAND).handler(JSON.stringify({ enabled: true }), ctx);
for (const [id, text] of [["r0", "lexer.ts"], ["r1", "parser.ts:12 fails"]]) {
  await fake.emit("tool_result", { toolCallId: id, toolName: "read", content: [{ type: "text", text }] }, ctx);
}
const message = { role: "assistant", stopReason: "toolUse", content: [{ type: "text", text: "The lexer is done; next the grammar." }] };
await fake.emit("turn_end", { type: "turn_end", message, toolResults: [{ toolName: "read" }], entries: [] }, ctx);
await new Promise((resolve) => setImmediate(resolve));
for (const reading of readings) process.stdout.write(`${JSON.stringify(reading)}\n`);
