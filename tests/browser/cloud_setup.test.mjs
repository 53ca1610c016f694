// A session whose cloud sandbox is being set up shows how far the setup has
// come, from the core's "session_setup" events, and the line goes once the
// sandbox is ready. The events are put on the page's own event socket.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { command, kDeadline, pageSession, sessionIndexRow, shoot } from "./harness.mjs";

const kSession = "0199a0b2-5555-7000-8000-0000000000c1";

function storedSession(state) {
  const sessions = path.join(state.home.dirs.data, "sessions");
  mkdirSync(sessions, { recursive: true, mode: 0o700 });
  writeFileSync(path.join(sessions, "index.json"), JSON.stringify([sessionIndexRow(kSession, state.repo, "Tidy the read me", "idle")]), { mode: 0o600 });
  writeFileSync(path.join(sessions, `${kSession}.jsonl`), "", { mode: 0o600 });
  Object.assign(state.home.env, { PI_OFFLINE: "1", NO_PROXY: "127.0.0.1,localhost" });
}

describe("cloud sandbox setup", () => {
  const sockets = [];
  const s = pageSession({
    prepare: storedSession,
    ready: async (state) => {
      const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
      assert.ok(added.ok, added.text);
    },
  });
  const setup = (phase) => {
    for (const socket of sockets) socket.send(JSON.stringify({ event: "session_setup", payload: { sessionId: kSession, phase } }));
  };

  test("the session shows the step its sandbox's setup has reached until it is ready", async () => {
    const { page } = s;
    // The page's event socket, passed through, with room to add events.
    await page.routeWebSocket(/\/events\?/, (ws) => {
      ws.connectToServer();
      sockets.push(ws);
    });
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    await page.getByText("Tidy the read me").first().click();
    await page.locator(".session-view").waitFor({ timeout: kDeadline });
    const line = page.getByRole("status", { name: "Cloud sandbox setup" });
    // The events go on the page's socket: once the page has opened it.
    for (const by = Date.now() + kDeadline; !sockets.length && Date.now() < by; ) await new Promise((resolve) => setTimeout(resolve, 50));
    assert.ok(sockets.length, "the page opened no event socket");

    // The page hears the events once its listener is registered, which
    // follows the page's own request: the first step goes out again until
    // the line shows it.
    const copying = line.getByText("Copying the project…");
    for (const by = Date.now() + kDeadline; ; ) {
      setup("baseline");
      try {
        await copying.waitFor({ timeout: 250 });
        break;
      } catch (error) {
        if (Date.now() > by) throw error;
      }
    }
    setup("staging");
    await line.getByText("Preparing the agent's home…").waitFor({ timeout: kDeadline });
    // A step reported late never moves the line back.
    assert.equal(await line.locator("li.done").count(), 2);
    assert.equal(await line.locator("li[aria-current=step]").getAttribute("title"), "Preparing the agent's home");
    await shoot(page, "session-sandbox-setup");
    setup("ready");
    await line.waitFor({ state: "detached", timeout: kDeadline });
  });
});
