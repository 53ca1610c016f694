// Provider sign-ins in Settings → Model providers, with the real pinned pi:
// the list the agent gives, an API-key sign-in typed from the keyboard into
// the sign-in dialog, the provider shown signed in, then signed out.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { command, kDeadline, pageSession, sessionIndexRow, shoot, storedHistory } from "./harness.mjs";

const kSessionId = "0199a0b2-cccc-7000-8000-000000000003";

describe("Provider sign-ins in Settings", () => {
  const s = pageSession({
    prepare: (state) => {
      const agent = path.join(state.home.dirs.data, "pi-agent");
      mkdirSync(agent, { recursive: true });
      const models = {
        providers: {
          mock: {
            baseUrl: "http://127.0.0.1:9/v1",
            api: "openai-completions",
            apiKey: "dummy",
            models: [{ id: "mock-model", name: "Mock model", reasoning: false }],
          },
        },
      };
      writeFileSync(path.join(agent, "models.json"), JSON.stringify(models));
      // A session whose agent found its OpenAI sign-in expired, twice, and
      // its xAI sign-in expired and then restored.
      const notice = (provider, label, cause) => ({ type: "sign_in_notice", provider, label, cause });
      const events = storedHistory(kSessionId, [
        { type: "user_message", text: "Tidy the notes.", images: [], baseline: null, queued: false, from: null, cwd: state.repo },
        notice("openai", "OpenAI", "expired"),
        notice("xai", "xAI", "expired"),
        notice("openai", "OpenAI", "expired"),
        notice("xai", "xAI", "restored"),
        { type: "turn_completed", status: "error", stopReason: "error", finalText: null, usage: null, durationMs: 900, head: null },
      ]);
      const sessions = path.join(state.home.dirs.data, "sessions");
      mkdirSync(sessions, { recursive: true, mode: 0o700 });
      writeFileSync(path.join(sessions, "index.json"), JSON.stringify([sessionIndexRow(kSessionId, state.repo, "Tidy the notes", "completed")]), { mode: 0o600 });
      writeFileSync(path.join(sessions, `${kSessionId}.jsonl`), events.map((e) => JSON.stringify(e)).join("\n") + "\n", { mode: 0o600 });
    },
    ready: async (state) => {
      const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
      assert.ok(added.ok, added.text);
    },
  });

  test("an expired sign-in is one banner in its session until restored, and leads to signing in again", async () => {
    const { page } = s;
    await page.getByRole("list", { name: "Sessions" }).getByText("Tidy the notes").click();
    const view = page.getByRole("region", { name: "Tidy the notes" });
    const banner = view.getByRole("status").filter({ hasText: "Your OpenAI sign-in expired: sign in again to keep using its models." });
    await banner.waitFor({ timeout: kDeadline });
    assert.equal(await banner.count(), 1);
    assert.equal(await view.getByText(/xAI/).count(), 0, "the restored provider's banner is gone");
    assert.equal(await page.getByRole("log", { name: "Conversation" }).getByText(/sign-in expired/).count(), 0, "not a row of the conversation");
    await shoot(page, "session-sign-in-expired");
    await banner.getByRole("button", { name: "Sign in again" }).click();
    await page.getByRole("list", { name: "Provider sign-ins" }).waitFor({ timeout: 60000 });
  });
  const auth = () => readFileSync(path.join(s.home.dirs.data, "pi-agent", "auth.json"), "utf8");

  test("an API key is signed in from the keyboard and signed out again", async () => {
    const { page } = s;
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Model providers" }).click();
    const list = page.getByRole("list", { name: "Provider sign-ins" });
    await list.locator('[data-provider="anthropic"]').waitFor({ timeout: 60000 });
    assert.equal(await list.locator('[data-provider="openai-codex"]').count(), 0);
    await shoot(page, "provider-sign-ins");

    await page.getByLabel("Filter providers").fill("mock");
    const row = list.locator('[data-provider="mock"]');
    await row.getByRole("button", { name: "Use API key" }).click();
    const dialog = page.getByRole("dialog", { name: "API key for mock" });
    const key = dialog.getByLabel("Enter API key");
    await key.waitFor({ timeout: kDeadline * 2 });
    await key.pressSequentially("sk-browser-key");
    await shoot(page, "provider-sign-in-dialog");
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached", timeout: kDeadline * 2 });
    await row.getByText("API key", { exact: true }).waitFor({ timeout: 60000 });
    assert.ok(auth().includes("sk-browser-key"));
    await shoot(page, "provider-signed-in");
    assert.ok(!(await page.content()).includes("sk-browser-key"));

    await row.getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("dialog", { name: "Sign out of mock?" }).getByRole("button", { name: "Sign out" }).click();
    await row.getByRole("button", { name: "Sign out" }).waitFor({ state: "detached", timeout: 60000 });
    assert.ok(!auth().includes("sk-browser-key"));
    assert.deepEqual(s.problems, []);
  });
});
