// A cloud session's Changes tab: the task's work as a checkpoint brought it
// home (its sandbox branch), staged into the checkout from the commit menu;
// and the intake brief's dialog from the palette, which names what it lacks.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { command, git, kDeadline, offlineProvider, pageSession, sessionIndexRow, settled, shoot } from "./harness.mjs";

const kSession = "0199a0b2-6666-7000-8000-0000000000d2";
const kBranch = "sandbox/0199a0b26666";

function storedCloudTask(state, mode = "manual") {
  const repo = state.repo;
  git(repo, "add", "-A");
  git(repo, "commit", "-q", "-m", "Work in progress");
  const start = git(repo, "rev-parse", "HEAD").trim();
  const work = path.join(state.home.root, "task");
  git(repo, "worktree", "add", "-q", "-b", kBranch, work, start);
  writeFileSync(path.join(work, "src", "math.js"), "export function mul(a, b) {\n  return a * b;\n}\n");
  writeFileSync(path.join(work, "CHANGES.md"), "- multiplication\n");
  git(work, "add", "-A");
  git(work, "commit", "-q", "-m", "task");
  git(repo, "worktree", "remove", "--force", work);

  const data = state.home.dirs.data;
  const sessions = path.join(data, "sessions");
  mkdirSync(sessions, { recursive: true, mode: 0o700 });
  const row = { ...sessionIndexRow(kSession, repo, "Add multiplication", "idle"), harness: "pi_sandbox", permissionMode: mode, ...(mode === "manual" ? {} : { model: "mock/mock-model" }) };
  writeFileSync(path.join(sessions, "index.json"), JSON.stringify([row]), { mode: 0o600 });
  // The task's own words, which a hand-off carries on from.
  const asked = { id: "0199a0b2-0000-7000-8000-000000000001", sessionId: kSession, harness: "pi_sandbox", seq: 0, ts: "2026-12-26T19:00:00.000Z", turnId: null, subagent: null,
                  payload: { type: "user_message", text: "Add multiplication to math.js.", images: [], baseline: null, queued: false, from: null, cwd: repo } };
  writeFileSync(path.join(sessions, `${kSession}.jsonl`), mode === "manual" ? "" : `${JSON.stringify(asked)}\n`, { mode: 0o600 });
  const sandbox = path.join(data, "sandboxes", kSession);
  mkdirSync(sandbox, { recursive: true, mode: 0o700 });
  // An older record carries its trees inline; the task started at `start`.
  writeFileSync(
    path.join(sandbox, "state.json"),
    JSON.stringify({ schema: 1, id: kSession, name: `quorvel-${kSession}`, source: repo, baseline: {}, current: {},
                     created: true, template: "", backend: "cloudflare", start_commit: start }),
    { mode: 0o600 },
  );
  Object.assign(state.home.env, { PI_OFFLINE: "1", NO_PROXY: "127.0.0.1,localhost" });
}

async function openChanges(page) {
  await page.getByText("Add multiplication").first().click();
  await page.locator(".session-view").waitFor({ timeout: kDeadline });
  await page.keyboard.press("Control+2");
}

async function addProject(state) {
  const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
  assert.ok(added.ok, added.text);
}

// A workflow run of the task that finished in its sandbox with its checks
// passed: the pull request's draft comes from it.
function finishedCloudRun(state) {
  const fixture = process.env.QV_WORKFLOW_FIXTURE;
  if (!fixture) throw new Error("QV_WORKFLOW_FIXTURE names the workflow fixture");
  execFileSync(fixture, ["--sandbox", state.home.dirs.data, kSession], { env: state.home.env, stdio: "inherit" });
}

describe("a cloud task's work", () => {
  const s = pageSession({
    prepare: (state) => {
      storedCloudTask(state);
      finishedCloudRun(state);
    },
    ready: addProject,
  });

  test("the Changes tab lists the task's files, shows a diff and stages the work", async () => {
    const { page } = s;
    await openChanges(page);
    const files = page.getByRole("listbox", { name: "Cloud task changes" });
    await files.getByRole("option").first().waitFor({ timeout: kDeadline });
    assert.deepEqual(await files.locator(".changed-path").allTextContents(), ["CHANGES.md", "src/math.js"]);
    await files.getByText("src/math.js").click();
    await page.getByText("return a * b;").first().waitFor({ timeout: kDeadline });
    await shoot(page, "cloud-task-changes");

    // A commit needs a message before its button is offered.
    const menu = page.getByRole("combobox", { name: "What to do with the changes" });
    await menu.selectOption("commit");
    await settled(() => page.getByRole("button", { name: "Commit", exact: true }).isDisabled(), true);
    await menu.selectOption("apply");
    await page.getByRole("button", { name: "Stage the changes" }).click();
    await page.locator(".cloud-changes .staged-badge").waitFor({ timeout: kDeadline });
    // The outcome in the status line and in the session's sandbox line.
    const outcome = "Applied the task's work to main, staged for review.";
    await page.getByRole("status").getByText(outcome).waitFor({ timeout: kDeadline });
    await page.getByRole("region", { name: "Sandbox" }).getByText(outcome).waitFor({ timeout: kDeadline });
    assert.equal(git(s.repo, "status", "--porcelain").trim(), "A  CHANGES.md\nM  src/math.js");
  });

  test("a pull request of the task starts from its workflow run's draft, and keeps what the user typed", async () => {
    const { page } = s;
    await openChanges(page);
    await page.getByRole("listbox", { name: "Cloud task changes" }).getByRole("option").first().waitFor({ timeout: kDeadline });
    const menu = page.getByRole("combobox", { name: "What to do with the changes" });
    const message = page.getByRole("textbox", { name: "Commit message" });
    const body = page.getByRole("textbox", { name: "Pull request description" });
    const asked = page.waitForRequest("**/ipc/workflow_pr_draft", { timeout: kDeadline });
    await menu.selectOption("commit-pr");
    // The task's work lives in its sandbox: the draft is asked without a checkout.
    assert.deepEqual((await asked).postDataJSON(), { sessionId: kSession, paths: [] });
    await settled(() => message.inputValue(), "Add multiplication to math.js");
    await settled(async () => (await body.inputValue()).includes("npm test"), true, "the body carries the run's checks");
    await page.getByText("Drafted from the workflow run “Add multiplication to math.js”, low risk.").waitFor();
    await shoot(page, "cloud-task-pr-draft");

    await message.fill("Multiply numbers");
    await body.fill("");
    const again = page.waitForRequest("**/ipc/workflow_pr_draft", { timeout: kDeadline });
    await menu.selectOption("commit");
    await menu.selectOption("commit-pr");
    await again;
    await settled(async () => (await body.inputValue()).includes("npm test"), true, "an emptied body is drafted again");
    assert.equal(await message.inputValue(), "Multiply numbers");
    assert.deepEqual(s.problems, []);
  });

  test("the brief dialog opens from the palette and says what it needs", async () => {
    const { page } = s;
    await page.keyboard.press("Control+k");
    await page.keyboard.type("Describe a change");
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Describe a change" });
    await dialog.waitFor({ timeout: kDeadline });
    await dialog.getByLabel("Title").fill("Crash on save");
    await dialog.getByLabel("What happens, and what should happen instead").fill("Saving a name with a colon crashes.");
    await dialog.getByRole("button", { name: "Ask for the brief" }).click();
    await dialog.getByText("No workspace has a zuf model gateway. Connect a workspace to its team first.").waitFor({ timeout: kDeadline });
    await shoot(page, "brief-dialog");
    await page.keyboard.press("Escape");
  });
});

describe("a cloud task carried on here", () => {
  // Cloud tasks run bypassing permissions in their sandbox.
  const s = pageSession({
    prepare: (state) => {
      storedCloudTask(state, "bypassPermissions");
      offlineProvider(state);
    },
    ready: addProject,
  });

  test("runs on this machine in the composer's mode, never a bypass, else Manual", async () => {
    const { page } = s;
    await openChanges(page);
    await page.getByRole("listbox", { name: "Cloud task changes" }).getByRole("option").first().waitFor({ timeout: kDeadline });
    // A message sent in the cloud task's own session leaves the composer on its bypass.
    await page.evaluate(() => localStorage.setItem("quorvel.composer.mode", "bypassPermissions"));
    const sent = page.waitForRequest((r) => r.url().includes("/ipc/send_msg"), { timeout: kDeadline });
    await page.getByRole("button", { name: "Continue here" }).click();
    assert.equal(JSON.parse((await sent).postData()).permissionMode, "manual");
    const carried = page.getByRole("status").getByText("The task carries on here, in a worktree of its own.");
    const refused = page.locator(".cloud-changes .error-text");
    await carried.or(refused).first().waitFor({ timeout: kDeadline });
    assert.equal(await refused.count(), 0, await refused.first().textContent().catch(() => ""));
    const rows = (await command(s.app, "list_session_index_items", { archived: false })).json;
    const here = rows.filter((r) => r.sessionId !== kSession && r.harness === "pi");
    assert.equal(here.length, 1, JSON.stringify(rows));
    assert.equal(here[0].permissionMode, "manual");
  });
});
