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
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { command, kDeadline, pageSession, shoot } from "./harness.mjs";

const kNotYet = /is not available yet\./;
const kSessionA = "0199a0b2-1111-7000-8000-00000000000a";
const kSessionB = "0199a0b2-2222-7000-8000-00000000000b";
const kSessionC = "0199a0b2-3333-7000-8000-00000000000c";
const kSessionD = "0199a0b2-4444-7000-8000-00000000000d";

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
  const rows = [
    indexRow(kSessionA, state.repo, "Math helpers"),
    indexRow(kSessionB, state.repo, "Parser speed"),
    indexRow(kSessionC, other, "Config rename"),
    indexRow(kSessionD, state.repo, "Earlier work"),
  ];
  writeFileSync(path.join(sessions, "index.json"), JSON.stringify(rows), { mode: 0o600 });
  for (const row of rows) writeFileSync(path.join(sessions, `${row.sessionId}.jsonl`), "", { mode: 0o600 });
  const fixture = process.env.QV_WORKFLOW_FIXTURE;
  if (!fixture) throw new Error("QV_WORKFLOW_FIXTURE names the workflow fixture");
  execFileSync(fixture, [state.home.dirs.data, state.repo, other, kSessionA, kSessionB, kSessionC, kSessionD], { env: state.home.env, stdio: "inherit" });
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
    // The oldest row last: the whole list is in.
    await runRow("Earlier change 1").waitFor({ timeout: kDeadline });
    const rows = await runList().getByRole("option").allTextContents();
    // Session C's run is in another checkout, so not in this project;
    // session D's four ended days ago.
    assert.equal(rows.length, 7, rows.join("\n"));
    // Its driver belonged to no running instance: the start-up recovery
    // stopped it mid-step.
    assert.match(rows[0], /Teach math\.js to divide.*Needs reconciling.*Work.*2 attempts.*16\.9k\/1M.*Math helpers/);
    assert.match(rows[1], /Add subtraction to math\.js.*Completed.*Judge.*4 attempts/);
    assert.match(rows[2], /Why is the parser slow\?.*Paused.*Research.*Parser speed/);
    assert.match(rows[6], /Earlier change 1.*Blocked.*Verify.*Earlier work/);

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
    await detail().getByRole("heading", { name: "Earlier change 1" }).waitFor();
    await page.keyboard.press("PageUp");
    await detail().getByRole("heading", { name: "Teach math.js to divide" }).waitFor();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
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
    // A worker's shell is the one tool not held to the contract's paths.
    await attempt.getByText("Not confined to the contract's paths").waitFor();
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
      // The merge-revert hint's commands are set as code, without their backticks.
      const revert = run.locator(".wf-revert");
      assert.deepEqual(await revert.locator("code").allTextContents(), ["git revert -m 1 <merge commit>", "git revert <commit>"]);
      assert.doesNotMatch(await revert.textContent(), /`/);
      await run.getByRole("button", { name: "Compare with the checkout" }).click();
      await run.getByRole("button", { name: "Compare again" }).waitFor({ timeout: kDeadline * 2 });
      // The task's later run holds the checkout, so the receipt says why it
      // was not compared (the draft compares once that run has ended).
      await run.getByText("A later run in this task has started on the checkout since, so these checks are not compared with it.").waitFor();
    }
    await shoot(page, "workflow-receipt");

    // No draft while another run of the task is under way, and the dialog
    // says which.
    await run.getByRole("button", { name: "Pull request" }).click();
    const draft = page.getByRole("dialog", { name: "Pull request draft" });
    await draft.getByText("No pull request to draft yet.").waitFor({ timeout: kDeadline });
    await draft.getByText("“Teach math.js to divide” needs reconciling; a draft is written once every run of this task has finished.").waitFor();
    await shoot(page, "workflow-draft-none");
    await page.keyboard.press("Escape");
    await draft.waitFor({ state: "detached" });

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

  test("once every run of the task has ended, its pull-request draft comes from the finished run, to copy", async () => {
    const { page } = s;
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: s.app.base });
    await runRow("Teach math.js to divide").click();
    await page.keyboard.press("Control+Shift+D");
    const draft = page.getByRole("dialog", { name: "Pull request draft" });
    const title = draft.getByRole("textbox", { name: "Title" });
    await title.waitFor({ timeout: kDeadline * 2 });
    assert.equal(await title.inputValue(), "Add subtraction to math.js");
    await draft.getByText("Low risk", { exact: true }).waitFor();
    const agrees = draft.getByText("The checkout still holds what the checks verified.");
    const stale = draft.getByText("Files the checks verified have changed since; run the checks again before opening the pull request.");
    await agrees.waitFor();
    assert.equal(await stale.count(), 0);
    const body = draft.getByLabel("Pull request body");
    assert.ok((await body.textContent()).length > 0);
    await shoot(page, "workflow-draft");
    // The keyboard is on Copy both once the draft is in.
    await page.keyboard.press("Enter");
    await page.getByText("Copied the title and body.").waitFor({ timeout: kDeadline });
    assert.match(await page.evaluate(() => navigator.clipboard.readText()), /^Add subtraction to math\.js\n\n\S/);
    await draft.getByRole("button", { name: "Copy title" }).click();
    await page.getByText("Copied the title.").waitFor({ timeout: kDeadline });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "Add subtraction to math.js");
    // The Markdown as it will be pasted.
    await draft.getByRole("tab", { name: "Markdown" }).click();
    const source = await body.locator("pre").textContent();
    await draft.getByRole("button", { name: "Copy body" }).click();
    await page.getByText("Copied the body.").waitFor({ timeout: kDeadline });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), source);

    // A verified file changed after the checks: the draft warns, and stops
    // warning once the checkout holds what was verified again.
    const math = path.join(s.repo, "src", "math.js");
    const verified = readFileSync(math, "utf8");
    writeFileSync(math, `${verified}\nexport const zero = 0;\n`);
    await draft.getByRole("button", { name: "Draft again" }).click();
    await stale.waitFor({ timeout: kDeadline * 2 });
    assert.equal(await agrees.count(), 0);
    await shoot(page, "workflow-draft-stale");
    writeFileSync(math, verified);
    await draft.getByRole("button", { name: "Draft again" }).click();
    await agrees.waitFor({ timeout: kDeadline * 2 });
    assert.equal(await stale.count(), 0);
    await draft.getByRole("button", { name: "Close" }).last().click();
    await draft.waitFor({ state: "detached" });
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

  test("the checkout's lessons are settled from the keyboard, and a refused one says why beside its line", async () => {
    const { page } = s;
    await page.keyboard.press("Control+4");
    const lessons = page.getByRole("list", { name: "Lessons" });
    await lessons.waitFor({ timeout: kDeadline });
    assert.equal(await page.getByRole("combobox", { name: "Checkout of" }).inputValue(), kSessionA);
    // Most runs first; the evidence's command set as code.
    const cards = lessons.getByRole("listitem");
    assert.deepEqual(await cards.locator(".wf-lesson-key").allTextContents(), ["npm run e2e", "pnpm"]);
    assert.match(await cards.nth(0).textContent(), /check.*4 runs.*failed verification in 4 runs/);
    assert.equal(await cards.nth(0).locator(".wf-lesson-evidence code").textContent(), "npm run e2e");
    await shoot(page, "workflow-lessons");

    // Focus selects the placeholder, so typing replaces it; the other one is
    // still there, and the core refuses.
    const line = (i) => cards.nth(i).getByRole("textbox", { name: "Guide line" });
    await line(0).focus();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.type("npm");
    assert.equal(await line(1).inputValue(), "`pnpm` is not available here; use npm instead, or install it with <how>.");
    await page.keyboard.press("Enter");
    await cards.nth(1).getByRole("alert").filter({ hasText: "Replace the <…> part of the proposed line with the actual fix before adding it" }).waitFor({ timeout: kDeadline });
    // Each line shows whole, however narrow the pane wraps it.
    await page.setViewportSize({ width: 900, height: 800 });
    await page.waitForTimeout(100);
    for (const i of [0, 1]) assert.ok(await line(i).evaluate((e) => e.scrollHeight <= e.clientHeight + 1), `line ${i} is cut`);
    await page.setViewportSize({ width: 1280, height: 800 });

    // A whole line waits while a run works on the checkout.
    await line(1).fill("Use npm here; pnpm is not installed.");
    await page.keyboard.press("Enter");
    await cards
      .nth(1)
      .getByRole("alert")
      .filter({ hasText: "The workflow “Why is the parser slow?” is working on this checkout; add the line once it settles, so the change does not land under it" })
      .waitFor({ timeout: kDeadline });
    await shoot(page, "workflow-lesson-refused");
    const analysis = (await command(s.app, "workflow_runs", { sessionId: kSessionB })).json.runs.find((r) => r.id === "run-analysis");
    const cancelled = await command(s.app, "workflow_control", { sessionId: kSessionB, runId: "run-analysis", action: "cancel", revision: analysis.revision });
    assert.ok(cancelled.ok, cancelled.text);
    assert.equal(cancelled.json.status, "cancelled");

    // Added to the guide; the lesson leaves and the next one has the keyboard.
    await page.keyboard.press("Enter");
    await page.getByText("Added the line to AGENTS.md.").waitFor({ timeout: kDeadline });
    assert.deepEqual(await cards.locator(".wf-lesson-key").allTextContents(), ["npm run e2e"]);
    assert.match(readFileSync(path.join(s.repo, "AGENTS.md"), "utf8"), /## Notes from quorvel runs\s+- Use npm here; pnpm is not installed\./);
    assert.equal(await line(0).evaluate((e) => e === document.activeElement), true);
    // Dismissed: nothing is written, and neither is offered again.
    await page.keyboard.press("Control+d");
    await page.getByText("No lesson to settle").waitFor({ timeout: kDeadline });
    await page.keyboard.press("Control+r");
    await page.getByText("No lesson to settle").waitFor({ timeout: kDeadline });
    assert.deepEqual((await command(s.app, "workflow_lessons", { sessionId: kSessionA })).json, []);
    assert.doesNotMatch(readFileSync(path.join(s.repo, "AGENTS.md"), "utf8"), /npm run e2e/);
    assert.deepEqual(s.problems, []);
  });

  test("check health and the intake's judgements of the task, or the core's sentence while it has none to give", async () => {
    const { page } = s;
    await page.keyboard.press("Control+5");
    const checks = page.getByRole("region", { name: "Check health" });
    const health = await command(s.app, "workflow_check_health", { sessionId: kSessionA });
    if (!health.ok && kNotYet.test(health.text)) {
      await checks.getByRole("alert").filter({ hasText: "workflow_check_health is not available yet." }).waitFor({ timeout: kDeadline });
    } else {
      assert.ok(health.ok, health.text);
      const findings = checks.getByRole("list", { name: "Check findings" });
      await findings.waitFor({ timeout: kDeadline });
      const rows = await findings.getByRole("listitem").allTextContents();
      // By command; the build check has too few runs to say anything.
      assert.equal(rows.length, 3, rows.join("\n"));
      assert.match(rows[0], /Flips.*npm run e2e.*1\/6 failed.*failed and then passed on a second run of the same tree 2 times in its last 6 runs/);
      assert.match(rows[1], /Nearly always fails.*npm run lint.*4\/5 failed/);
      assert.match(rows[2], /Never failed.*npm test.*0\/22 failed.*has passed all 22 times it ran/);
      assert.equal(await findings.locator("code").first().textContent(), "npm run e2e");
    }

    const judged = page.getByRole("region", { name: "Judgements of this task" });
    const stats = await command(s.app, "session_judgements", { sessionId: kSessionA });
    if (!stats.ok && kNotYet.test(stats.text)) {
      await judged.getByRole("alert").filter({ hasText: "session_judgements is not available yet." }).waitFor({ timeout: kDeadline });
    } else {
      assert.ok(stats.ok, stats.text);
      // One batch is one occasion; the reader's answer counts nowhere.
      await judged.getByText("3 occasions on which the intake judged this task or its runs.").waitFor({ timeout: kDeadline });
      assert.deepEqual(await judged.getByRole("list", { name: "About" }).getByRole("listitem").allTextContents(), ["card1", "session1", "workflow1"]);
      assert.equal(await judged.getByRole("table", { name: "Latest judgements" }).locator("tbody tr").count(), 5);
      // Another task of the same checkout: the same checks, none of the judgements.
      const picker = page.getByRole("combobox", { name: "Task" });
      await picker.selectOption({ label: "Parser speed" });
      await judged.getByText("The intake has asked nothing about this task yet.").waitFor({ timeout: kDeadline });
      if (health.ok) await checks.getByRole("list", { name: "Check findings" }).waitFor({ timeout: kDeadline });
      await picker.selectOption({ label: "Math helpers" });
      await judged.getByText("3 occasions on which the intake judged this task or its runs.").waitFor({ timeout: kDeadline });
    }

    const calibrated = page.getByRole("region", { name: "Calibration" });
    const calibration = await command(s.app, "get_judgement_calibration");
    if (!calibration.ok && kNotYet.test(calibration.text)) {
      await calibrated.getByRole("alert").filter({ hasText: "get_judgement_calibration is not available yet." }).waitFor({ timeout: kDeadline });
    } else {
      assert.ok(calibration.ok, calibration.text);
      const questions = calibrated.getByRole("table", { name: "Questions" });
      await questions.waitFor({ timeout: kDeadline });
      await calibrated.getByText(`${calibration.json.rows} judgements examined.`).waitFor();
      // A question opens on the keyboard to show its reliability.
      const first = questions.getByRole("button").first();
      await first.focus();
      await page.keyboard.press("Enter");
      assert.equal(await first.getAttribute("aria-expanded"), "true");
      await calibrated.getByRole("table", { name: "Reliability" }).scrollIntoViewIfNeeded();
      await shoot(page, "workflow-calibration");
    }
    await shoot(page, "workflow-health");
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

  test("a project without sessions: its reports say where they come from, and the calibration of every task still shows", async () => {
    const { page } = s;
    const empty = path.join(s.home.root, "empty-project");
    mkdirSync(empty, { recursive: true });
    execFileSync("git", ["init", "-q", "-b", "main", empty]);
    const added = await command(s.app, "add_project", { path: empty, workspaceId: "personal" });
    assert.ok(added.ok, added.text);
    // Added behind the page's back: the sidebar reads it on the next load.
    await page.reload();
    await page.getByRole("button", { name: /^empty-project/ }).click({ timeout: kDeadline });
    await page.getByRole("button", { name: /^Workflows/ }).click();
    await page.getByRole("region", { name: "Workflows of empty-project" }).waitFor({ timeout: kDeadline });
    await page.keyboard.press("Control+5");
    await page.getByText("The check history comes from the workflow runs of a session; this project has none yet.").waitFor({ timeout: kDeadline });
    await page.getByText("The intake judges the tasks of a session; this project has none yet.").waitFor();
    const calibration = await command(s.app, "get_judgement_calibration");
    if (calibration.ok) await page.getByRole("region", { name: "Calibration" }).getByRole("table", { name: "Questions" }).waitFor({ timeout: kDeadline });
    assert.equal(await page.getByRole("combobox", { name: "Task" }).count(), 0);
    await page.keyboard.press("Control+4");
    await page.getByText("Lessons come from the workflow runs of a session; this project has none yet.").waitFor({ timeout: kDeadline });
    assert.equal(await page.getByRole("combobox", { name: "Checkout of" }).count(), 0);
    assert.deepEqual(s.problems, []);
  });
});
