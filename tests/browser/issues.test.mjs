// The Issues view of a project, with the fake gh first on the application's
// search path and origin named as its GitHub repository: what a task would
// start from, the tasks already recorded (one whose draft pull request is
// open, one whose cloud task did not start), a finished triage run, and a
// start and a delete refused with their sentences where the user acted.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { addProject, git, kDeadline, pageSession, settled, shoot, useFakeGh } from "./harness.mjs";

const fakeGh = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../fakes/gh/gh");

function ghState(home, issue) {
  const repo = { url: "https://github.com/acme/app", defaultBranchRef: { name: "main" } };
  writeFileSync(
    path.join(home.root, "gh-state.json"),
    JSON.stringify({
      hosts: { "github.com": { login: "octo", token: "gho_1" } },
      can_see: ["gho_1"],
      outputs: { "repo view": JSON.stringify(repo), "api graphql": JSON.stringify({ data: { repository: { issue } } }) },
      issues: [],
    }),
  );
}

function task(id, number, title, startedAt, pullRequest) {
  return {
    id,
    project: "",
    issue: { reference: `acme/app#${number}`, url: `https://github.com/acme/app/issues/${number}`, title, kind: "bug" },
    number,
    sessionId: `5e0d9b1c-9c2a-4b48-8d69-0a1b2c3d4e${String(number).padStart(2, "0")}`,
    startedAt,
    pullRequest,
    runStatus: null,
    runReason: null,
    sessionReady: false,
  };
}

// #12's task, whose draft pull request #31 is open.
function openedTask(id) {
  return task(id, 12, "Totals drop the last row", 2000, {
    state: "opened",
    branch: "quorvel/issue-12-0f8e2a1c",
    number: 31,
    url: "https://github.com/acme/app/pull/31",
  });
}

// The tasks' records, as earlier starts in the repository's project left them.
function recordTasks(state, tasks) {
  const dir = path.join(state.home.dirs.data, "triage", "issues");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  for (const t of tasks) {
    t.project = state.repo;
    writeFileSync(path.join(dir, `${t.id}.json`), JSON.stringify(t, null, 2), { mode: 0o600 });
  }
}

// The Issues view from the palette.
async function showIssueTasks(page) {
  await page.keyboard.press("Control+k");
  await page.keyboard.type("Show issue tasks");
  await page.keyboard.press("Enter");
  return page.getByRole("region", { name: /^Issues of / });
}

describe("the Issues view", () => {
  const s = pageSession({
    prepare: (state) => {
      const bin = path.join(state.home.root, "bin");
      mkdirSync(bin);
      symlinkSync(fakeGh, path.join(bin, "gh"));
      state.home.env.PATH = `${bin}:${state.home.env.PATH}`;
      state.home.env.FAKE_GH_STATE = path.join(state.home.root, "gh-state.json");
      git(state.repo, "remote", "add", "origin", "https://github.com/acme/app.git");
      git(state.repo, "update-ref", "refs/remotes/origin/main", "HEAD");
      ghState(state.home, { id: "I_9", number: 9, title: "Empty", url: "https://github.com/acme/app/issues/9", body: "" });
      const opened = openedTask("0f8e2a1c-0000-4000-8000-000000000001");
      const refused = task("0f8e2a1c-0000-4000-8000-000000000002", 14, "Crash when the list is empty", 1000, {
        state: "refused",
        reason: "The cloud task did not start: Connect a zuf workspace in Workspace Settings to use the cloud sandbox",
        retryable: false,
      });
      recordTasks(state, [opened, refused]);
      const run = {
        id: "0f8e2a1c-0000-4000-8000-000000000031",
        project: state.repo,
        issue: { tracker: "github", id: "I_3", identifier: "acme/app#3", title: "Slow start", url: "https://github.com/acme/app/issues/3" },
        phase: "done",
        answer: "The start reads every file twice; the cache is never filled.",
        diff: "--- a/src/math.js\n+++ b/src/math.js\n@@ -1,3 +1,3 @@\n export function add(a, b) {\n-  return a + b;\n+  return b + a;\n }\n",
        branch: "triage/3",
        error: null,
        startedAt: 1000,
        finishedAt: 2000,
        startCommit: null,
      };
      writeFileSync(path.join(state.home.dirs.data, "triage", `${run.id}.json`), JSON.stringify(run), { mode: 0o600 });
    },
  });

  test("lists the project's tasks and says what a task starts from", async () => {
    const { page, repo } = s;
    await addProject(page, repo);
    // From the keyboard: the palette's entry.
    const view = await showIssueTasks(page);
    const table = view.getByRole("table", { name: "Issue tasks" });
    await table.getByText("Totals drop the last row").waitFor({ timeout: kDeadline });
    const rows = table.getByRole("row");
    assert.match(await rows.nth(1).innerText(), /acme\/app#12/);
    assert.match(await rows.nth(2).innerText(), /acme\/app#14/);
    await view.getByRole("link", { name: /Draft #31/ }).waitFor();
    await table.getByText(/The cloud task did not start: Connect a zuf workspace/).waitFor();
    await view.getByText(/^A task starts from main as it is on origin \([0-9a-f]{7}\)\. Your local changes stay on this computer: src\/math.js \(modified\) and TODO.md \(untracked\)\.$/).waitFor({ timeout: kDeadline });
    const triageRuns = view.getByRole("region", { name: "Triage runs" });
    await triageRuns.getByText("The start reads every file twice; the cache is never filled.").waitFor({ timeout: kDeadline });
    await view.getByText("The repository has no open issues.").waitFor({ timeout: kDeadline });
    await shoot(page, "issues");
  });

  test("a triage run opens whole, and bringing its change home shows the refusal in the run", async () => {
    const { page } = s;
    const triageRuns = page.getByRole("region", { name: "Triage runs" });
    await triageRuns.getByRole("button", { name: "Open" }).click();
    const dialog = page.getByRole("dialog", { name: "Triage of acme/app#3" });
    await dialog.getByText("The start reads every file twice; the cache is never filled.").waitFor({ timeout: kDeadline });
    await dialog.getByText("triage/3").waitFor();
    const patch = dialog.getByLabel("Proposed change");
    assert.deepEqual(await patch.locator(".triage-diff-added").allTextContents(), ["+  return b + a;\n"]);
    assert.deepEqual(await patch.locator(".triage-diff-removed").allTextContents(), ["-  return a + b;\n"]);
    // A commit needs its message first.
    await dialog.getByLabel("What to do with the change").selectOption("commit");
    const commit = dialog.getByRole("button", { name: "Commit", exact: true });
    assert.equal(await commit.isDisabled(), true);
    await dialog.getByLabel("Commit message").fill("Add in the other order");
    assert.equal(await commit.isDisabled(), false);
    await shoot(page, "triage-run");
    await commit.click();
    // This home has no cloud connection: the run's checkpoint cannot be asked for.
    await dialog.getByText(/cloud sandbox/).waitFor({ timeout: kDeadline });
    assert.equal(await dialog.getByRole("status").count(), 0);
    await dialog.getByRole("button", { name: "Close" }).first().click();
    await dialog.waitFor({ state: "detached" });
  });

  // The run's events are played into the page's own "triage-event"
  // subscription, in the form the core sends them.
  test("a shown run's output shows as it streams, and an error without words says the run failed", async () => {
    const { page } = s;
    await page.addInitScript(() => {
      const define = Object.defineProperty;
      window.__triageListeners = [];
      Object.defineProperty = function (target, key, descriptor) {
        if (target === window && key === "__QV__" && descriptor && descriptor.value) {
          const api = descriptor.value;
          const copy = {};
          for (const name of Object.keys(api)) copy[name] = typeof api[name] === "function" ? api[name].bind(api) : api[name];
          copy.listen = (event, callback) => {
            if (event === "triage-event") window.__triageListeners.push(callback);
            return api.listen(event, callback);
          };
          return define(target, key, { ...descriptor, value: Object.freeze(copy) });
        }
        return define(target, key, descriptor);
      };
    });
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    const view = await showIssueTasks(page);
    await view.getByRole("region", { name: "Triage runs" }).getByRole("button", { name: "Open" }).click({ timeout: kDeadline });
    const dialog = page.getByRole("dialog", { name: "Triage of acme/app#3" });
    await dialog.getByText("triage/3").waitFor({ timeout: kDeadline });
    await page.waitForFunction(() => window.__triageListeners.length > 0, null, { timeout: kDeadline });
    const id = "0f8e2a1c-0000-4000-8000-000000000031";
    const play = (event) => page.evaluate((e) => window.__triageListeners.forEach((callback) => callback({ payload: e })), event);
    await play({ id, kind: "chunk", chunk: "Reading the start.\n", error: null });
    await play({ id: "0f8e2a1c-0000-4000-8000-000000000099", kind: "chunk", chunk: "Another run's words.\n", error: null });
    await play({ id, kind: "chunk", chunk: "", error: null });
    await play({ id, kind: "chunk", chunk: "Every file is read twice.", error: null });
    const output = dialog.getByRole("log", { name: "Run output" });
    await settled(() => output.textContent(), "Reading the start.\nEvery file is read twice.");
    await play({ id, kind: "error", chunk: null, error: "" });
    await dialog.getByText("The triage run failed.", { exact: true }).waitFor({ timeout: kDeadline });
    await shoot(page, "triage-run-output");
    await dialog.getByRole("button", { name: "Close" }).first().click();
    await dialog.waitFor({ state: "detached" });
  });

  test("a triage run whose project has no cloud connection says the delete waits for the next launch", async () => {
    const { page } = s;
    const triageRuns = page.getByRole("region", { name: "Triage runs" });
    await triageRuns.getByRole("button", { name: "Delete" }).click();
    await triageRuns.getByText(/Quorvel will try again the next time it opens\.$/).waitFor({ timeout: kDeadline });
    await triageRuns.getByText("acme/app#3").waitFor();
  });

  test("a start the issue cannot take shows its sentence where the issue was typed", async () => {
    const { page } = s;
    const form = page.getByRole("form", { name: "Start an issue task" });
    await form.getByLabel("Issue").fill("#9");
    await form.getByRole("radio", { name: "Build a feature" }).click();
    await form.getByLabel("Issue").press("Enter");
    await form
      .getByText("github.com/acme/app#9 has no description to work from. Add what happens and what should happen to the issue, then start it again.")
      .waitFor({ timeout: kDeadline });
    assert.equal(await page.getByRole("table", { name: "Issue tasks" }).getByRole("row").count(), 3);
    await shoot(page, "issues-refused");
    assert.deepEqual(s.problems, []);
  });
});

const gitServers = [];
after(() => gitServers.forEach((child) => child.stdin.end()));

// Git's smart HTTP on loopback (tests/fakes/git_http) serving `root`;
// resolves with its port once it listens, and ends with its input.
function serveGit(root, token) {
  const script = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../fakes/git_http/server.py");
  const child = spawn("python3", [script, root, token], { stdio: ["pipe", "pipe", "ignore"] });
  gitServers.push(child);
  return new Promise((resolve, reject) => {
    let said = "";
    child.stdout.on("data", (chunk) => {
      said += chunk;
      const found = /PORT (\d+)\n/.exec(said);
      if (found) resolve(found[1]);
    });
    child.once("exit", (code) => reject(new Error(`the git server ended with ${code}`)));
  });
}

// The repository's open issues, with origin served on loopback so that a
// task started from the list fetches its base here and goes no further than
// the cloud connection this home lacks.
describe("the Issues view's open issues", () => {
  const issue = (number, title, labels, updatedAt) => ({
    number,
    title,
    labels: labels.map((name) => ({ name, color: "ededed" })),
    author: { login: "mona" },
    updatedAt,
    url: `https://127.0.0.1/acme/app/issues/${number}`,
    state: "OPEN",
  });
  const s = pageSession({
    prepare: async (state) => {
      useFakeGh(state);
      const served = path.join(state.home.root, "served");
      const bare = path.join(served, "acme", "app.git");
      mkdirSync(path.dirname(bare), { recursive: true });
      git(served, "init", "-q", "--bare", bare);
      git(state.repo, "push", "-q", bare, "main");
      const token = "origin-token";
      const url = `http://127.0.0.1:${await serveGit(served, token)}/acme/app.git`;
      git(state.repo, "remote", "add", "origin", url);
      git(state.repo, "config", `http.${url}.extraHeader`, `Authorization: Bearer ${token}`);
      git(state.repo, "fetch", "-q", "origin");
      const body = { id: "I_21", number: 21, title: "Export drops the header row", url: "https://127.0.0.1/acme/app/issues/21", body: "The CSV export has no header row." };
      const account = { login: "octo", token: "gho_1" };
      writeFileSync(
        state.home.env.FAKE_GH_STATE,
        JSON.stringify({
          hosts: { "github.com": account, "127.0.0.1": account },
          can_see: ["gho_1"],
          outputs: {
            "repo view": JSON.stringify({ url: "https://127.0.0.1/acme/app", defaultBranchRef: { name: "main" } }),
            "api graphql": JSON.stringify({ data: { repository: { issue: body } } }),
          },
          issues: [
            issue(12, "Totals drop the last row", [], "2026-12-27T08:00:00Z"),
            issue(21, "Export drops the header row", ["bug"], "2026-12-26T08:00:00Z"),
            issue(22, "Add a dark theme for the report", ["enhancement", "ui"], "2026-12-20T08:00:00Z"),
          ],
        }),
      );
      const made = openedTask("0f8e2a1c-0000-4000-8000-000000000012");
      made.issue.url = "https://127.0.0.1/acme/app/issues/12";
      recordTasks(state, [made]);
    },
  });

  test("lists the open issues with the task made from one, and the filter narrows them", async () => {
    const { page, repo } = s;
    await addProject(page, repo);
    await page.keyboard.press("Control+Shift+I");
    const list = page.getByRole("listbox", { name: "Open issues of the repository" });
    const options = list.getByRole("option");
    await options.nth(2).waitFor({ timeout: kDeadline });
    assert.equal(await options.count(), 3);
    assert.match(await options.nth(0).innerText(), /#12[\s\S]*Totals drop the last row[\s\S]*Draft #31/);
    assert.match(await options.nth(1).innerText(), /#21[\s\S]*bug[\s\S]*mona/);
    await options.nth(1).getByRole("button", { name: "Start task" }).waitFor();
    const filter = page.getByLabel("Filter issues");
    await filter.fill("dark theme");
    await list.getByRole("option", { name: /#22/ }).waitFor();
    assert.equal(await options.count(), 1);
    await filter.fill("#21");
    assert.equal(await options.count(), 1);
    assert.match(await options.nth(0).innerText(), /Export drops the header row/);
    await filter.fill("");
    await options.nth(2).waitFor();
    await shoot(page, "issues-open");
  });

  test("Enter on an issue starts its task from origin's default branch", async () => {
    const { page } = s;
    const filter = page.getByLabel("Filter issues");
    await filter.focus();
    // Down from the first issue to #21, then Enter.
    await page.keyboard.press("ArrowDown");
    const list = page.getByRole("listbox", { name: "Open issues of the repository" });
    assert.equal(await list.getByRole("option", { selected: true }).getAttribute("id"), "open-issue-21");
    await page.keyboard.press("Enter");
    const tasks = page.getByRole("table", { name: "Issue tasks" });
    await tasks.getByText("acme/app#21").waitFor({ timeout: kDeadline });
    // A bug, as the issue's label says.
    assert.match(await tasks.getByRole("row", { name: /acme\/app#21/ }).innerText(), /Bug/);
    // The issue's row now shows its task in place of the start button.
    const row = list.getByRole("option", { name: /#21/ });
    await row.getByText(/Starting…|Did not start/).waitFor({ timeout: kDeadline });
    assert.equal(await row.getByRole("button", { name: "Start task" }).count(), 0);
    const asked = readFileSync(path.join(s.home.root, "gh.log"), "utf8");
    assert.match(asked, /"issue", "list", "--state", "open", "--limit", "100"/);
    await shoot(page, "issues-open-started");
    assert.deepEqual(s.problems, []);
  });
});

// origin is a bare repository on this computer, and gh is signed out too:
// the page names the origin, once, as what keeps tasks from starting.
describe("the Issues view of a project whose origin is not on GitHub", () => {
  const s = pageSession({
    prepare: (state) => {
      useFakeGh(state);
      const bare = path.join(state.home.root, "remote.git");
      git(state.home.root, "init", "-q", "--bare", bare);
      git(state.repo, "remote", "add", "origin", bare);
      const signedOut = "To get started with GitHub CLI, please run:  gh auth login\n";
      const failures = { "repo view": signedOut, "issue list": signedOut, "api graphql": signedOut };
      writeFileSync(state.home.env.FAKE_GH_STATE, JSON.stringify({ hosts: { "github.com": { login: "octo", token: "gho_1" } }, can_see: ["gho_1"], failures }));
    },
  });

  test("says once that origin is no GitHub repository", async () => {
    const { page, repo } = s;
    await addProject(page, repo);
    const view = await showIssueTasks(page);
    const origin = view.getByText(/origin is .*remote\.git, which Quorvel cannot read as a GitHub repository/);
    await origin.first().waitFor({ timeout: kDeadline });
    await view.getByRole("region", { name: "Open issues" }).waitFor();
    await settled(() => origin.count(), 1, "the origin's sentence is said once");
    await shoot(page, "issues-local-origin");
    assert.deepEqual(s.problems, []);
  });
});
