// The Issues view of a project, with the fake gh first on the application's
// search path and origin named as its GitHub repository: what a task would
// start from, the tasks already recorded (one whose draft pull request is
// open, one whose cloud task did not start), a finished triage run, and a
// start and a delete refused with their sentences where the user acted.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { addProject, git, kDeadline, pageSession, shoot } from "./harness.mjs";

const fakeGh = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../fakes/gh/gh");

function ghState(home, issue) {
  const repo = { url: "https://github.com/acme/app", defaultBranchRef: { name: "main" } };
  writeFileSync(
    path.join(home.root, "gh-state.json"),
    JSON.stringify({
      hosts: { "github.com": { login: "octo", token: "gho_1" } },
      can_see: ["gho_1"],
      outputs: { "repo view": JSON.stringify(repo), "api graphql": JSON.stringify({ data: { repository: { issue } } }) },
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
      const dir = path.join(state.home.dirs.data, "triage", "issues");
      mkdirSync(dir, { recursive: true, mode: 0o700 });
      const opened = task("0f8e2a1c-0000-4000-8000-000000000001", 12, "Totals drop the last row", 2000, {
        state: "opened",
        branch: "quorvel/issue-12-0f8e2a1c",
        number: 31,
        url: "https://github.com/acme/app/pull/31",
      });
      const refused = task("0f8e2a1c-0000-4000-8000-000000000002", 14, "Crash when the list is empty", 1000, {
        state: "refused",
        reason: "The cloud task did not start: Connect a zuf workspace in Workspace Settings to use the cloud sandbox",
        retryable: false,
      });
      for (const t of [opened, refused]) {
        t.project = state.repo;
        writeFileSync(path.join(dir, `${t.id}.json`), JSON.stringify(t, null, 2), { mode: 0o600 });
      }
      const run = {
        id: "0f8e2a1c-0000-4000-8000-000000000031",
        project: state.repo,
        issue: { tracker: "github", id: "I_3", identifier: "acme/app#3", title: "Slow start", url: "https://github.com/acme/app/issues/3" },
        phase: "done",
        answer: "The start reads every file twice; the cache is never filled.",
        diff: null,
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
    // From the keyboard: the palette's entry, then its shortcut.
    await page.keyboard.press("Control+k");
    await page.keyboard.type("Show issue tasks");
    await page.keyboard.press("Enter");
    const view = page.getByRole("region", { name: /^Issues of / });
    const table = view.getByRole("table", { name: "Issue tasks" });
    await table.getByText("Totals drop the last row").waitFor({ timeout: kDeadline });
    const rows = table.getByRole("row");
    assert.match(await rows.nth(1).innerText(), /acme\/app#12/);
    assert.match(await rows.nth(2).innerText(), /acme\/app#14/);
    await view.getByRole("link", { name: /Draft #31/ }).waitFor();
    await table.getByText(/The cloud task did not start: Connect a zuf workspace/).waitFor();
    await view.getByText(/^Rozide starts from main as it is on origin \([0-9a-f]{7}\)\. Your local changes stay on this Mac: src\/math.js \(modified\) and TODO.md \(untracked\)\.$/).waitFor({ timeout: kDeadline });
    const triageRuns = view.getByRole("region", { name: "Triage runs" });
    await triageRuns.getByText("The start reads every file twice; the cache is never filled.").waitFor({ timeout: kDeadline });
    await shoot(page, "issues");
  });

  test("a triage run whose project has no cloud connection says the delete waits for the next launch", async () => {
    const { page } = s;
    const triageRuns = page.getByRole("region", { name: "Triage runs" });
    await triageRuns.getByRole("button", { name: "Delete" }).click();
    await triageRuns.getByText(/quorvel will try again the next time it opens\.$/).waitFor({ timeout: kDeadline });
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
