// A cloud session's header shows its agent link: connected, reconnecting
// with its attempt, and dropped with what that means for the turn. The
// link's events are played into the page's own subscription, as the core
// sends them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { command, kDeadline, pageSession, sessionIndexRow, shoot, storedHistory } from "./harness.mjs";

const kSession = "0199a0b2-1111-7000-8000-00000000c10d";

const s = pageSession({
  prepare: (state) => {
    const dir = path.join(state.home.dirs.data, "sessions");
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    const row = { ...sessionIndexRow(kSession, state.repo, "Clean the build in the cloud", "completed"), harness: "pi_sandbox" };
    writeFileSync(path.join(dir, "index.json"), JSON.stringify([row]), { mode: 0o600 });
    const events = storedHistory(kSession, [{ type: "user_message", text: "Clean the build.", images: [], baseline: null, queued: false, from: null, cwd: state.repo }]).map((e) => ({ ...e, harness: "pi_sandbox" }));
    writeFileSync(path.join(dir, `${kSession}.jsonl`), events.map((e) => JSON.stringify(e)).join("\n") + "\n", { mode: 0o600 });
  },
  ready: async (state) => {
    const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
    assert.ok(added.ok, added.text);
  },
});

// Keeps the page's "agent_link_state" listeners so the test can call them.
function captureLinkListeners() {
  const define = Object.defineProperty;
  window.__linkListeners = [];
  Object.defineProperty = function (target, key, descriptor) {
    if (target === window && key === "__QV__" && descriptor && descriptor.value) {
      const api = descriptor.value;
      const copy = {};
      for (const name of Object.keys(api)) copy[name] = typeof api[name] === "function" ? api[name].bind(api) : api[name];
      copy.listen = (event, callback) => {
        if (event === "agent_link_state") window.__linkListeners.push(callback);
        return api.listen(event, callback);
      };
      return define(target, key, { ...descriptor, value: Object.freeze(copy) });
    }
    return define(target, key, descriptor);
  };
}

test("The session header shows the cloud link's state", async () => {
  const { page } = s;
  await page.addInitScript(captureLinkListeners);
  await page.reload();
  await page.waitForSelector(".frame", { timeout: kDeadline });
  await page.getByText("Clean the build in the cloud").first().click();
  const header = page.locator(".session-view .view-header");
  await header.waitFor({ timeout: kDeadline });
  const play = (payload) => page.evaluate((p) => window.__linkListeners.forEach((callback) => callback({ payload: p })), payload);
  await page.waitForFunction(() => window.__linkListeners.length > 0, null, { timeout: kDeadline });

  await play({ sessionId: kSession, state: "connected" });
  await header.getByRole("status").getByText("Cloud link connected").waitFor({ timeout: kDeadline });
  await play({ sessionId: kSession, state: "reconnecting", attempt: 2 });
  await header.getByText("Reconnecting to the cloud task (attempt 2)…").waitFor({ timeout: kDeadline });
  await play({ sessionId: kSession, state: "dropped", reason: "exit status 12" });
  await header.getByText(/Cloud link dropped/).waitFor({ timeout: kDeadline });
  await shoot(page, "agent-link-dropped");
  // Another session's link says nothing here.
  await play({ sessionId: "someone-else", state: "connected" });
  await header.getByText(/Cloud link dropped/).waitFor();
  assert.deepEqual(s.problems, []);
});
