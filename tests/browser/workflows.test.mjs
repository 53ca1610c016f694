// The workflow views in headless Chromium against the built executable in
// browser mode, on runs that the workflow fixture wrote into the data folder
// through the store's own code before the application started: the runs of
// the project newest first, a run's stages, attempts, trace, receipt and
// checkpoints, the controls with the core's sentence where the user acted,
// changes made elsewhere arriving live, what waits for the user, and the
// workflows in force.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { command, kDeadline, pageSession, shoot } from "./harness.mjs";

const kNotYet = /is not available yet\./;
const kSessionA = "0199a0b2-1111-7000-8000-00000000000a";
const kSessionB = "0199a0b2-2222-7000-8000-00000000000b";
const kSessionC = "0199a0b2-3333-7000-8000-00000000000c";

function indexRow(sessionId, projectPath, title) {
  return {
    sessionId,
    harness: "pi",
    cwd: projectPath,
    projectPath,
    branch: "main",
    worktreeName: null,
    worktreeRemoved: false,
    title,
    model: "",
    effort: null,
    permissionMode: "manual",
    status: "idle",
    forkFrom: null,
    threadId: null,
    created: "2026-12-26T19:00:00.000Z",
    modified: "2026-12-26T19:05:00.000Z",
    archived: false,
    pinned: false,
  };
}

function seed(state) {
  const other = path.join(state.home.root, "other-checkout");
  mkdirSync(other, { recursive: true });
  const sessions = path.join(state.home.dirs.data, "sessions");
  mkdirSync(sessions, { recursive: true, mode: 0o700 });
  const rows = [indexRow(kSessionA, state.repo, "Math helpers"), indexRow(kSessionB, state.repo, "Parser speed"), indexRow(kSessionC, other, "Config rename")];
  writeFileSync(path.join(sessions, "index.json"), JSON.stringify(rows), { mode: 0o600 });
  for (const row of rows) writeFileSync(path.join(sessions, `${row.sessionId}.jsonl`), "", { mode: 0o600 });
  const fixture = process.env.QV_WORKFLOW_FIXTURE;
  if (!fixture) throw new Error("QV_WORKFLOW_FIXTURE names the workflow fixture");
  execFileSync(fixture, [state.home.dirs.data, state.repo, other, kSessionA, kSessionB, kSessionC], { env: state.home.env, stdio: "inherit" });
}

const s = pageSession({
  prepare: seed,
  ready: async (state) => {
    const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
    assert.ok(added.ok, added.text);
  },
});

const runList = () => s.page.getByRole("listbox", { name: "Workflow runs" });
const runRow = (title) => runList().getByRole("option", { name: new RegExp(title) });
const detail = () => s.page.getByRole("article", { name: /^Run / });

describe("workflow runs", () => {
  test("the project's runs are listed newest first, each with its status, stage and progress", async () => {
    const { page } = s;
    await page.getByRole("button", { name: /^Workflows/ }).click();
    await runRow("Teach math.js to divide").waitFor({ timeout: kDeadline });
    const rows = await runList().getByRole("option").allTextContents();
    // Session C's run is in another checkout, so not in this project.
    assert.equal(rows.length, 3, rows.join("\n"));
    // Its driver belonged to no running instance: the start-up recovery
    // stopped it mid-step.
    assert.match(rows[0], /Teach math\.js to divide.*Needs reconciling.*Work.*2 attempts.*16\.9k\/1M.*Math helpers/);
    assert.match(rows[1], /Add subtraction to math\.js.*Completed.*Judge.*4 attempts/);
    assert.match(rows[2], /Why is the parser slow\?.*Paused.*Research.*Parser speed/);

    // One session's runs alone.
    await page.getByRole("combobox", { name: "Show the runs of" }).selectOption({ label: "Parser speed" });
    assert.deepEqual(await runList().getByRole("option").count(), 1);
    await page.getByRole("combobox", { name: "Show the runs of" }).selectOption({ label: "All sessions" });

    // The keyboard walks the list; the chosen run opens beside it.
    await runList().focus();
    await page.keyboard.press("Home");
    await detail().getByRole("heading", { name: "Teach math.js to divide" }).waitFor();
    await page.keyboard.press("ArrowDown");
    await detail().getByRole("heading", { name: "Add subtraction to math.js" }).waitFor();
    await page.keyboard.press("End");
    await detail().getByRole("heading", { name: "Why is the parser slow?" }).waitFor();
    // Session B shares the checkout with session A's writing run.
    await detail().getByText("Math helpers holds this checkout with a writing run").waitFor();
    const readers = detail().getByRole("list", { name: "Readers" });
    assert.match(await readers.textContent(), /The tokenizer.*Backtracks on every quote\..*The allocator/);
    assert.deepEqual(s.problems, []);
  });

  test("a finished run shows its stages, an attempt's trace, its receipt and its checkpoints", async (t) => {
    const { page } = s;
    await runRow("Add subtraction to math.js").click();
    const run = detail();
    const track = await run.getByRole("list", { name: "Stages" }).getByRole("listitem").allTextContents();
    assert.deepEqual(track, ["Plan", "Work", "Verify", "Judge"]);
    assert.equal(await run.locator(".wf-step.done").count(), 4);
    await run.getByText("Accepted by the judge.").waitFor();

    // The worker's attempt, whole, with the trace the store kept for it.
    await run.getByRole("row", { name: /^Work/ }).click();
    const attempt = run.getByRole("region", { name: "Attempt" });
    await attempt.getByText("5 trace events").waitFor({ timeout: kDeadline });
    assert.match(await attempt.getByRole("list", { name: "Trace" }).textContent(), /tool edit · src\/math\.js.*tool write · test\/math\.test\.js/);
    assert.match(await attempt.textContent(), /openai\/gpt-5-codex · high/);
    await shoot(page, "workflow-run");

    // The receipt: the checks that decided it and the gate's findings.
    await run.getByRole("tab", { name: "Receipt" }).click();
    const probe = await command(s.app, "workflow_receipt", { sessionId: kSessionA, runId: "run-done", compare: false });
    if (!probe.ok && kNotYet.test(probe.text)) {
      // Until the command exists its sentence stands where the user looked.
      await run.getByRole("alert").filter({ hasText: "workflow_receipt is not available yet." }).waitFor({ timeout: kDeadline });
      t.diagnostic("workflow_receipt is not wired yet: its sentence is shown");
    } else {
      assert.ok(probe.ok, probe.text);
      await run.getByText("Low risk", { exact: true }).waitFor({ timeout: kDeadline });
      const checks = await run.locator(".wf-checks").first().textContent();
      assert.match(checks, /npm test.*Fixed/);
      assert.match(await run.getByRole("list", { name: "Findings" }).textContent(), /The new test checks one sum only\./);
      await run.getByRole("button", { name: "Compare with the checkout" }).click();
      await run.getByRole("button", { name: "Compare again" }).waitFor({ timeout: kDeadline * 2 });
    }
    await shoot(page, "workflow-receipt");

    // Every revision but the trace updates left a checkpoint; one shows the
    // run as it stood then.
    await run.getByRole("tab", { name: "Checkpoints" }).click();
    const checkpoints = run.getByRole("list", { name: "Checkpoints" });
    await checkpoints.waitFor({ timeout: kDeadline });
    assert.deepEqual((await checkpoints.getByRole("button").allTextContents()).map((t) => t.slice(0, 2)), ["r5", "r4", "r3", "r2", "r1"]);
    await checkpoints.getByRole("button", { name: /^r2/ }).click();
    await run.getByText("The run as it stood at revision 2").waitFor();
    await run.getByRole("tab", { name: /Attempts/ }).click();
    assert.equal(await run.getByRole("table").getByRole("row").count(), 3, "a header and the two attempts of revision 2");
    await shoot(page, "workflow-checkpoint");
    await run.getByRole("button", { name: "Back to now" }).click();
    assert.equal(await run.getByRole("table").getByRole("row").count(), 5);
    assert.deepEqual(s.problems, []);
  });

  test("the controls change a run, and a refused one says why beside its button", async () => {
    const { page } = s;
    await runRow("Teach math.js to divide").click();
    const run = detail();
    const controls = () => run.getByRole("group", { name: "Run controls" }).getByRole("button").allTextContents();
    await run.getByText("Executor disconnected.").waitFor();
    await run.getByRole("button", { name: "Reconcile" }).click();
    await run.locator(".wf-badge", { hasText: "Running" }).waitFor({ timeout: kDeadline });
    await run.getByRole("button", { name: "Pause" }).click();
    await run.locator(".wf-badge", { hasText: "Paused" }).waitFor({ timeout: kDeadline });
    assert.deepEqual(await controls(), ["Resume", "Cancel"]);

    // The run moves on elsewhere while the page's reads are held back, so
    // the page acts on a revision the run has left behind.
    const held = [];
    let holding = true;
    const reads = /\/ipc\/workflow_(runs|waiting|history)/;
    await page.route(reads, (route) => void (holding ? held.push(route) : route.continue()));
    let revision = (await command(s.app, "workflow_runs", { sessionId: kSessionA })).json.runs.find((r) => r.id === "run-live").revision;
    for (const action of ["resume", "pause"]) {
      const moved = await command(s.app, "workflow_control", { sessionId: kSessionA, runId: "run-live", action, revision });
      assert.ok(moved.ok, moved.text);
      revision = moved.json.revision;
    }
    await run.getByRole("button", { name: "Resume" }).click();
    await run.getByRole("alert").filter({ hasText: "The workflow changed; refresh before applying this action" }).waitFor({ timeout: kDeadline });
    await shoot(page, "workflow-refused");
    holding = false;
    for (const route of held) await route.continue();
    await page.unroute(reads);
    await run.getByText(`revision ${revision}`).waitFor({ timeout: kDeadline });

    // Acting again on what the page now shows works, and clears the sentence.
    await run.getByRole("button", { name: "Resume" }).click();
    await run.locator(".wf-badge", { hasText: "Running" }).waitFor({ timeout: kDeadline });
    assert.equal(await run.getByRole("alert").count(), 0);
    // The chosen run's controls are in the command palette as well.
    await page.keyboard.press("Control+k");
    await page.keyboard.type("Cancel: Teach math");
    await page.keyboard.press("Enter");
    await run.locator(".wf-badge", { hasText: "Cancelled" }).waitFor({ timeout: kDeadline });
    assert.deepEqual(await run.getByRole("group", { name: "Run controls" }).count(), 0);
    assert.deepEqual(s.problems, []);
  });

  test("what waits for the user, across sessions, and a change made elsewhere arrives live", async () => {
    const { page } = s;
    await page.getByRole("tab", { name: /Waiting for you/ }).click();
    const waiting = page.getByRole("list", { name: "Runs waiting for you" });
    await waiting.waitFor({ timeout: kDeadline });
    const cards = await waiting.getByRole("listitem").allTextContents();
    assert.equal(cards.length, 2, cards.join("\n"));
    assert.ok(cards.some((c) => /Why is the parser slow\?.*Continue with 250k more tokens.*Write the answer now/.test(c)));
    assert.ok(cards.some((c) => /Rename the config loader.*Artifact inspection failed.*Reconcile/.test(c)));
    await shoot(page, "workflow-waiting");

    // Reconciled from outside the page: the card goes without a reload.
    const listed = await command(s.app, "workflow_runs", { sessionId: kSessionC });
    const stuck = listed.json.runs.find((r) => r.id === "run-stuck");
    const reconciled = await command(s.app, "workflow_control", { sessionId: kSessionC, runId: "run-stuck", action: "reconcile", revision: stuck.revision });
    assert.ok(reconciled.ok, reconciled.text);
    await waiting.getByText("Rename the config loader").waitFor({ state: "detached", timeout: kDeadline });

    // The analysis writes its answer from what its readers found.
    await waiting.getByRole("button", { name: "Write the answer now" }).click();
    await page.getByText("Nothing waits for you").waitFor({ timeout: kDeadline });
    await page.getByRole("tab", { name: "Runs" }).click();
    await runRow("Why is the parser slow").click();
    await detail().getByText("synthesizing from what the readers found").waitFor({ timeout: kDeadline });
    assert.deepEqual(s.problems, []);
  });

  test("the workflows in force, or the core's sentence while it has none to give", async () => {
    const { page } = s;
    await page.getByRole("tab", { name: "Workflows" }).click();
    const probe = await command(s.app, "workflows_list");
    if (!probe.ok && kNotYet.test(probe.text)) {
      await page.getByRole("alert").filter({ hasText: "workflows_list is not available yet." }).waitFor({ timeout: kDeadline });
    } else {
      assert.ok(probe.ok, probe.text);
      await page.getByRole("list", { name: "Workflows" }).waitFor({ timeout: kDeadline });
    }
    await shoot(page, "workflow-roster");

    // The editor checks nothing itself: the core's sentence is shown in it.
    await page.getByRole("button", { name: "New workflow" }).first().click();
    const editor = page.getByRole("dialog", { name: "New workflow" });
    await editor.getByRole("textbox", { name: "Name" }).fill("Bad Name");
    await editor.getByRole("button", { name: "Save workflow" }).click();
    const sentence = probe.ok ? "the name must be lowercase letters, digits and hyphens" : "workflow_create is not available yet.";
    await editor.getByRole("alert").filter({ hasText: sentence }).waitFor({ timeout: kDeadline });
    await shoot(page, "workflow-editor");
    await editor.getByRole("button", { name: "Cancel" }).click();
    assert.deepEqual(s.problems, []);
  });
});
