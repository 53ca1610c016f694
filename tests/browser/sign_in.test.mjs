// Provider sign-ins in Settings → Model providers, with the real pinned pi:
// the list the agent gives, an API-key sign-in typed from the keyboard into
// the sign-in dialog, the provider shown signed in, then signed out.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { kDeadline, pageSession, shoot } from "./harness.mjs";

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
    },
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
