// The Coworkers view on the fake cloud service: reached from the keyboard,
// it lists the project's coworkers with their model and who made them,
// starts nothing on its own, makes a new coworker, decides an approval,
// gives the consent to lend this user's sign-in, and stores a secret whose
// value never comes back to the page.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { realpathSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { command, kDeadline, pageSession, shoot } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const kKey = "wk-fake-cloud";
const kVault = "corpus-ui";
const kTask = "0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e";

// The fake service as a child that ends when its input closes.
function startFakeCloud() {
  return new Promise((resolve, reject) => {
    const child = spawn("python3", [path.join(here, "../fakes/cloud_service/server.py"), "--key", kKey, "--vault", kVault], {
      stdio: ["pipe", "pipe", "inherit"],
    });
    let seen = "";
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      const found = /PORT (\d+)/.exec(seen);
      if (found) resolve({ child, base: `http://127.0.0.1:${found[1]}` });
    });
    child.on("exit", (code) => reject(new Error(`the fake cloud service ended with ${code}`)));
  });
}

async function control(cloud, method, route, body) {
  const answer = await fetch(cloud.base + route, { method, body: body ? JSON.stringify(body) : undefined });
  return answer.json();
}

function coworkerRecord(id, name, project, extra = {}) {
  return {
    id, project, repo: "octo/sample", name, job: "Keep the build green", createdAt: 1798400000000,
    createdBy: "ada@example.test", paused: false,
    rules: { editFiles: "ask", runCommands: "ask", readWeb: "allow", driveBrowser: "ask", useApps: "ask",
             messageCoworkers: "ask", scheduleRoutines: "ask", startTasks: "ask" },
    checkIn: { enabled: true, everyHours: 4, quietStart: "22:00", quietEnd: "07:00", timezone: "UTC", maxPerDay: 3 },
    pending: { approvals: 1, handoff: false }, email: `${id}@coworkers.example.test`, webhook: false,
    status: "working", model: { provider: "anthropic", modelId: "claude-sonnet-4" }, outside: false, ...extra,
  };
}

describe("coworkers", () => {
  let cloud;
  before(async () => {
    cloud = await startFakeCloud();
  });
  after(() => cloud?.child.stdin.end());

  const s = pageSession({
    prepare: (state) => {
      const data = state.home.dirs.data;
      writeFileSync(path.join(data, "settings.json"), JSON.stringify({ cloudSandboxUrl: cloud.base }), { mode: 0o600 });
      const connection = { baseUrl: "https://team.example.test", organizationId: "org-1", corpusId: kVault,
                           workspaceName: "Alpha", corpusName: "Alpha corpus", managementUrl: "https://team.example.test/manage" };
      writeFileSync(path.join(data, "workspaces.json"),
                    JSON.stringify({ workspaces: [{ id: "personal", name: "Personal", nimbra: connection }], owners: {} }), { mode: 0o600 });
      writeFileSync(path.join(data, "credentials.json"),
                    JSON.stringify({ [`nimbra@${connection.baseUrl}/${kVault}`]: kKey }), { mode: 0o600 });
      // gh names the repository for a new coworker.
      const gh = path.join(state.home.root, "gh.json");
      writeFileSync(gh, JSON.stringify({ hosts: { "github.com": { login: "octo", token: "gho_1" } }, can_see: ["gho_1"],
                                         outputs: { "repo view": "octo/sample\n" } }));
      Object.assign(state.home.env, { PATH: `${path.join(here, "../fakes/gh")}:${state.home.env.PATH}`, FAKE_GH_STATE: gh,
                                      PI_OFFLINE: "1", NO_PROXY: "127.0.0.1,localhost" });
    },
    ready: async (state) => {
      const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
      assert.ok(added.ok, added.text);
      const key = createHash("sha256").update(`${kVault}\n${realpathSync(state.repo)}`).digest("hex").slice(0, 24);
      await control(cloud, "POST", "/_fake/config", { coworkers: 1 });
      await control(cloud, "POST", "/_fake/coworkers", {
        coworkers: [coworkerRecord("cw-scout", "Scout", key), coworkerRecord("cw-quill", "Quill", key, { paused: true, status: "", model: null, pending: { approvals: 0, handoff: false } })],
        tasks: { "cw-scout": [{ id: kTask, title: "Fix the flaky test", prompt: "The date test fails at midnight.", status: "requested", requestedAt: 1798400100000 },
                              { id: "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d", title: "Bump the linter", prompt: "Update eslint.", status: "settled", requestedAt: 1798300000000, answer: "Merged in #12." }] },
        approvals: { "cw-scout": [{ id: "ap1", tool: "shell", summary: "Run npm publish --dry-run", class: "command", createdAt: 1798400200000, status: "pending" }] },
        items: { "cw-scout": [{ id: "it1", title: "Wait for CI on #14", note: "", status: "open", createdAt: 1798400000000, updatedAt: 1798400000000 }] },
        activity: { "cw-scout": [{ seq: 1, at: 1798400000000, kind: "reply", title: "Scout", detail: "I looked at the failing date test." },
                                 { seq: 2, at: 1798400200000, kind: "approval", title: "Wants to run npm publish --dry-run", needsYou: true }] },
      });
    },
  });

  test("the view lists the coworkers, decides an approval, makes one and lends only with consent", async () => {
    const { page } = s;
    await page.keyboard.press("Control+Shift+K");
    const list = page.getByRole("listbox", { name: "Coworkers" });
    await list.getByText("Scout").waitFor({ timeout: kDeadline });
    await list.getByText("Quill").waitFor({ timeout: kDeadline });
    await list.getByText("by ada@example.test").first().waitFor();
    await list.getByText("not lent from here").waitFor();
    // Nothing started on its own: the task waits with its button.
    const task = page.getByRole("listitem").filter({ hasText: "Fix the flaky test" });
    await task.getByRole("button", { name: "Start here" }).waitFor({ timeout: kDeadline });
    await page.getByText("Merged in #12.").waitFor();
    await shoot(page, "coworkers-tasks");
    // Started here by hand: gh answers no default branch, so the start is
    // refused, its sentence shown, and the task says why it waits.
    await task.getByRole("button", { name: "Start here" }).click();
    await task.getByText(/^Not started on this computer: /).waitFor({ timeout: kDeadline });
    await page.getByRole("alert").first().waitFor();
    await shoot(page, "coworkers-refused-start");

    // The arrows move through the list.
    await list.focus();
    await page.keyboard.press("ArrowDown");
    await page.getByRole("heading", { name: "Quill" }).waitFor({ timeout: kDeadline });
    await page.keyboard.press("ArrowUp");
    await page.getByRole("heading", { name: "Scout" }).waitFor({ timeout: kDeadline });

    await page.getByRole("tab", { name: /Waiting on you/ }).click();
    const approval = page.getByRole("listitem").filter({ hasText: "Run npm publish --dry-run" });
    await approval.getByRole("button", { name: "Deny" }).click();
    await approval.getByText("denied").waitFor({ timeout: kDeadline });
    await shoot(page, "coworkers-waiting");

    await page.getByRole("tab", { name: "Activity" }).click();
    await page.getByText("I looked at the failing date test.").waitFor({ timeout: kDeadline });
    await page.getByRole("textbox", { name: "Message Scout" }).fill("Please look at #14 too.");
    await page.keyboard.press("Control+Enter");
    await page.getByText("On it.").waitFor({ timeout: kDeadline });

    await page.getByRole("tab", { name: "Settings" }).click();
    await page.getByRole("switch", { name: "Lend my sign-in and start its tasks here" }).click();
    await list.getByText("not lent from here").waitFor({ state: "detached", timeout: kDeadline });
    const consents = await command(s.app, "coworker_lend_consents", {});
    assert.equal(consents.text, '["cw-scout"]');
    await shoot(page, "coworkers-settings");

    await page.getByRole("tab", { name: "Secrets" }).click();
    await page.getByLabel("Name", { exact: true }).fill("NPM_TOKEN");
    await page.getByLabel("Origin").fill("https://registry.npmjs.org/");
    await page.getByLabel("Value").fill("npm_s3cret_value");
    await page.getByRole("button", { name: "Store" }).click();
    await page.getByRole("listitem").filter({ hasText: "NPM_TOKEN" }).getByText("https://registry.npmjs.org").waitFor({ timeout: kDeadline });
    assert.equal((await page.content()).includes("npm_s3cret_value"), false);

    await page.getByRole("button", { name: "New coworker" }).click();
    const dialog = page.getByRole("dialog", { name: "New coworker" });
    await dialog.getByLabel("Name").fill("Wren");
    await dialog.getByLabel("Its job").fill("Answer new issues.");
    await dialog.getByRole("button", { name: "Create" }).click();
    await list.getByText("Wren").waitFor({ timeout: kDeadline });
    await page.getByRole("heading", { name: "Wren" }).waitFor({ timeout: kDeadline });
    assert.deepEqual(s.problems, []);
  });

  test("an empty feed keeps reading what waits, and an item that is no reply is one line", async () => {
    const { page } = s;
    const list = page.getByRole("listbox", { name: "Coworkers" });
    await list.getByText("Quill").click();
    await page.getByRole("heading", { name: "Quill" }).waitFor({ timeout: kDeadline });
    await page.getByRole("tab", { name: "Activity" }).click();
    await page.getByText("Nothing yet.").waitFor({ timeout: kDeadline });
    // Asked for after the coworker was opened, with nothing in its feed.
    await control(cloud, "POST", "/_fake/coworkers", {
      approvals: { "cw-quill": [{ id: "ap2", tool: "web", summary: "Open the release notes", class: "web", createdAt: 1798400300000, status: "pending" }] },
    });
    await page.getByRole("tab", { name: /Waiting on you/ }).click();
    await page.getByRole("listitem").filter({ hasText: "Open the release notes" }).waitFor({ timeout: kDeadline });

    await list.getByText("Scout").click();
    await page.getByRole("heading", { name: "Scout" }).waitFor({ timeout: kDeadline });
    await page.getByRole("tab", { name: "Activity" }).click();
    await page.getByText("I looked at the failing date test.").waitFor({ timeout: kDeadline });
    const state = await (await fetch(cloud.base + "/_fake/coworkers")).json();
    const feed = state.activity["cw-scout"];
    const seq = Math.max(...feed.map((item) => item.seq)) + 1;
    await control(cloud, "POST", "/_fake/coworkers", {
      activity: { "cw-scout": [...feed, { seq, at: 1798400400000, kind: "task", title: "Started a task", detail: "Fix the flaky test" }] },
    });
    const line = page.locator(".cw-feed-item.kind-task .cw-feed-line");
    await line.waitFor({ timeout: kDeadline });
    assert.match(await line.innerText(), /Started a task\s+Fix the flaky test\s+\S/);
    await shoot(page, "coworkers-activity");
    assert.deepEqual(s.problems, []);
  });

  test("reads of the feed that overlap add a new item once", async () => {
    const { page } = s;
    // Each answer is held past the next beat, which asks from the same cursor.
    await page.route("**/ipc/coworker_activity", async (route) => {
      const response = await route.fetch();
      await new Promise((resolve) => setTimeout(resolve, 5000));
      await route.fulfill({ response });
    });
    const state = await (await fetch(cloud.base + "/_fake/coworkers")).json();
    const feed = state.activity["cw-scout"];
    const seq = Math.max(...feed.map((item) => item.seq)) + 1;
    await control(cloud, "POST", "/_fake/coworkers", {
      activity: { "cw-scout": [...feed, { seq, at: 1798400500000, kind: "task", title: "Opened a pull request", detail: "Fix the flaky test" }] },
    });
    const items = page.locator(".cw-feed-item", { hasText: "Opened a pull request" });
    await items.first().waitFor({ timeout: kDeadline });
    // Long enough for the overlapping read's answer to come in.
    await page.waitForTimeout(6000);
    assert.equal(await items.count(), 1);
    await page.unroute("**/ipc/coworker_activity");
    assert.deepEqual(s.problems, []);
  });
});
