// Drives one worker ticket through the extension's workflow driver: the project's own check of
// the untouched tree writes a file into the checkout (the host's probe sees the fingerprint
// change), so the worker never starts. Prints the step result the driver sends with "next", as
// one JSON line, for a host-side test to apply.

import { createHmac } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { load } from "../bundle.mjs";

const KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";
const workflow = await load("workflow-runtime.mjs");
const { runSupervised } = await load("bash-runtime.mjs");

const checkout = mkdtempSync(join(tmpdir(), "quorvel-moved-"));
process.on("exit", () => rmSync(checkout, { recursive: true, force: true }));
const ticket = { id: "w1", stage: "worker", prompt: "fix", cwd: checkout, timeoutMs: 60_000, sensorBaseline: ["false", "touch stamp.txt", "true"] };

let probes = 0;
let result;
const answer = async (title) => {
  const envelope = JSON.parse(title);
  if (createHmac("sha256", KEY).update(`${envelope.sequence}:${envelope.payload}`).digest("hex") !== envelope.mac) throw new Error("bad envelope");
  const payload = JSON.parse(envelope.payload);
  if (payload.op === "start") return JSON.stringify({ runId: "run-1", status: "running", ticket });
  if (payload.op === "next") {
    result = payload.result;
    return JSON.stringify({ runId: "run-1", status: "paused", delivered: false, reason: null });
  }
  // The fingerprint changes only across the check that writes.
  if (payload.op === "probe") return JSON.stringify({ hash: `h${probes++ < 3 ? 0 : 1}` });
  if (payload.op === "pulse") return JSON.stringify({ status: "running" });
  return JSON.stringify({ recorded: true });
};

const ctx = { hasUI: true, cwd: checkout, ui: { select: (title) => answer(title), notify: () => {} } };
const state = {
  channel: new workflow.ControlChannel(KEY),
  inputs: {},
  executor: { run: async () => ({ status: "completed", text: '{"status":"completed"}' }) },
  runShell: (command, cwd, options) => runSupervised(command, cwd, options),
};
await workflow.driveWorkflow(state, ctx, { toolCallId: "tool-1", input: { goal: "fix" }, onUpdate: () => {} });
process.stdout.write(`${JSON.stringify(result)}\n`);
