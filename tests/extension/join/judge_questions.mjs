// Puts one reader's judge call through the extension's judge tool and prints the questions it
// sent the host, one JSON line (or nothing when the tool did not ask), for a host-side test to
// check with the host's own reader of driver-supplied questions.

import { createHmac } from "node:crypto";
import { load } from "../bundle.mjs";

const KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";
const { askJudge } = await load("judge-tool.mjs");
const { ControlChannel } = await load("workflow-runtime.mjs");

const questions = JSON.parse(process.argv[2]);
const ctx = {
  hasUI: true,
  ui: {
    select: async (title) => {
      const envelope = JSON.parse(title);
      if (createHmac("sha256", KEY).update(`${envelope.sequence}:${envelope.payload}`).digest("hex") !== envelope.mac) throw new Error("bad envelope");
      process.stdout.write(`${JSON.stringify(JSON.parse(envelope.payload).questions)}\n`);
      return JSON.stringify({ answers: {}, calibrated: true });
    },
    notify: () => {},
  },
};
await askJudge({ channel: new ControlChannel(KEY) }, ctx, { state: { text: "what the reader holds" }, questions });
