// Spawns one named subagent for each name given (a JSON array) through the extension's registry
// and prints, one JSON line per name, either the registry's refusal or the payloads of the signed
// snapshots it sent the host, for a host-side test to read with the host's own reader.

import { createHmac } from "node:crypto";
import { load } from "../bundle.mjs";

const KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";
const { SubagentRegistry } = await load("subagent-registry.mjs");
const { ControlChannel } = await load("workflow-runtime.mjs");

for (const name of JSON.parse(process.argv[2])) {
  const snapshots = [];
  const ctx = {
    hasUI: true,
    ui: {
      notify: (text) => {
        const envelope = JSON.parse(text);
        if (createHmac("sha256", KEY).update(`${envelope.sequence}:${envelope.payload}`).digest("hex") !== envelope.mac) throw new Error("bad envelope");
        snapshots.push(JSON.parse(envelope.payload));
      },
    },
  };
  // A turn that never ends: the snapshots of a spawn are those of a starting, then busy entry.
  const state = { channel: new ControlChannel(KEY), inputs: {}, rootContext: ctx, executor: { run: () => new Promise(() => {}) } };
  const registry = new SubagentRegistry(state);
  try {
    registry.spawn(ctx, { name, prompt: "look around" });
    await new Promise((done) => setImmediate(done));
    process.stdout.write(`${JSON.stringify({ name, snapshots })}\n`);
  } catch (error) {
    process.stdout.write(`${JSON.stringify({ name, refused: String(error?.message ?? error) })}\n`);
  }
}
process.exit(0);
