// What the workflow views derive from run summaries and reports, compiled
// from ui/src with the interface's own TypeScript: pages of changed runs
// folded into the list, the controls a run's state allows, tokens used, the
// stage track, the code spans of the core's sentences, a proposed line's
// placeholder, whose checkout the reports are of and why a task has no
// pull-request draft.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

const ui = path.join(import.meta.dirname, "..", "..", "ui");
let m;
let r;
let out;

before(async () => {
  out = mkdtempSync(path.join(os.tmpdir(), "quorvel-workflow-units-"));
  execFileSync(
    path.join(ui, "node_modules", ".bin", "tsc"),
    ["--outDir", out, "--rootDir", path.join(ui, "src"), "--module", "es2022", "--target", "es2022", "--moduleResolution", "bundler", "--skipLibCheck", path.join(ui, "src/areas/workflows/runs.ts"), path.join(ui, "src/areas/workflows/reports.ts")],
    { cwd: ui, stdio: "inherit" },
  );
  writeFileSync(path.join(out, "package.json"), '{"type":"module"}');
  for (const file of readdirSync(out, { recursive: true }).filter((f) => f.endsWith(".js"))) {
    const full = path.join(out, file);
    writeFileSync(full, readFileSync(full, "utf8").replace(/(from\s+"\.{1,2}\/[^"]+?)(?<!\.js)"/g, '$1.js"'));
  }
  m = await import(pathToFileURL(path.join(out, "areas/workflows/runs.js")).href);
  r = await import(pathToFileURL(path.join(out, "areas/workflows/reports.js")).href);
});
after(() => rmSync(out, { recursive: true, force: true }));

function attempt(stage, status, usage = null) {
  return { id: `${stage}-${status}`, stage, status, usage, branches: [], attemptNumber: 1 };
}

function run(id, createdAt, fields = {}) {
  return { id, sessionId: "s", createdAt, updatedAt: createdAt, revision: 1, status: "running", stage: "plan", attempts: [], ...fields };
}

describe("pages of a session's runs", () => {
  test("a reset page replaces the list; a page of changes replaces, adds and keeps, newest first", () => {
    const first = m.mergeRunsPage(null, { reset: false, cursor: 4, owner: null, runs: [run("a", 10), run("b", 30)] });
    assert.deepEqual(first.map((r) => r.id), ["b", "a"], "the first page is taken whole whatever it says");

    const changed = m.mergeRunsPage(first, { reset: false, cursor: 6, owner: null, runs: [run("a", 10, { status: "paused", revision: 2 }), run("c", 50)] });
    assert.deepEqual(changed.map((r) => [r.id, r.status]), [["c", "running"], ["b", "running"], ["a", "paused"]]);

    assert.equal(m.mergeRunsPage(changed, { reset: false, cursor: 6, owner: null, runs: [] }), changed, "no change keeps the same list");

    const reset = m.mergeRunsPage(changed, { reset: true, cursor: 1, owner: null, runs: [run("z", 5)] });
    assert.deepEqual(reset.map((r) => r.id), ["z"], "a reset page drops runs it does not hold");
  });

  test("a control's reply never takes the place of a newer revision already listed", () => {
    const listed = [run("a", 1, { revision: 5, status: "paused" })];
    assert.equal(m.replaceRun(listed, run("a", 1, { revision: 4, status: "running" }))[0].status, "paused");
    assert.equal(m.replaceRun(listed, run("a", 1, { revision: 6, status: "cancelled" }))[0].status, "cancelled");
  });
});

describe("the controls a run's state allows", () => {
  const cases = [
    ["running", {}, ["pause", "cancel"]],
    ["paused", { attempts: [attempt("worker", "completed")] }, ["resume", "cancel"]],
    ["paused while its step still runs", { status: "paused", attempts: [attempt("worker", "running")] }, ["cancel"]],
    ["paused on the pool", { status: "paused", poolExtension: 250000 }, ["extend", "synthesize", "cancel"]],
    ["paused on the run time", { status: "paused", timeExtension: 1800000 }, ["extend", "synthesize", "cancel"]],
    ["needs_reconciliation", {}, ["reconcile", "cancel"]],
    ["cancelling", {}, ["cancel", "stop_executor"]],
    ["completed", {}, []],
    ["blocked", {}, []],
    ["cancelled", {}, []],
    ["an unreadable record still holding its workspace", { status: "needs_reconciliation", corruption: "Workflow record is unreadable: …" }, ["stop_executor"]],
    ["an unreadable record already released", { status: "cancelled", corruption: "Workflow record is unreadable: …" }, []],
  ];
  for (const [name, fields, expected] of cases)
    test(name, () => {
      const status = fields.status ?? name;
      assert.deepEqual(m.allowedActions(run("r", 1, { status, ...fields })), expected);
    });

  test("an offer is named by what it gives", () => {
    assert.equal(m.actionLabel("extend", run("r", 1, { status: "paused", poolExtension: 250000 })), "Continue with 250k more tokens");
    assert.equal(m.actionLabel("extend", run("r", 1, { status: "paused", timeExtension: 1800000 })), "Continue for 30 more minutes");
  });
});

describe("figures of a run", () => {
  test("compact token counts", () => {
    for (const [count, text] of [[999, "999"], [1000, "1k"], [12345, "12.3k"], [750000, "750k"], [1500000, "1.5M"], [2000000, "2M"], [999999, "999.9k"]])
      assert.equal(m.formatTokens(count), text, String(count));
  });

  test("tokens used count input, output and cache writes of object usages only", () => {
    const used = m.tokensUsed([
      { usage: { input: 100, output: 20, cacheWrite: 5, cacheRead: 1000 } },
      { usage: null },
      { usage: [1, 2] },
      { usage: { input: -4, output: "7", cacheWrite: Number.NaN } },
    ]);
    assert.equal(used, 125);
  });

  test("the stage track shows reached optional stages, the current one, and a finished run as done", () => {
    const track = (fields) => m.stageTrack(run("r", 1, fields)).map((s) => `${s.stage}:${s.state}`);
    assert.deepEqual(track({ stage: "worker", attempts: [attempt("plan", "completed"), attempt("worker", "running")] }), [
      "plan:done",
      "worker:current",
      "verify:next",
      "judge:next",
    ]);
    assert.deepEqual(track({ stage: "escalate", attempts: [attempt("plan", "completed"), attempt("critic", "completed")] }), [
      "plan:done",
      "critic:done",
      "escalate:current",
      "worker:next",
      "verify:next",
      "judge:next",
    ]);
    assert.deepEqual(track({ stage: "judge", status: "completed" }), ["plan:done", "worker:done", "verify:done", "judge:done"]);
    assert.deepEqual(track({ stage: "judge", status: "blocked" }).at(-1), "judge:stopped", "a blocked run stays where it stopped");
    assert.deepEqual(track({ stage: "verify", status: "cancelled" }).slice(-2), ["verify:stopped", "judge:next"]);
    assert.deepEqual(track({ stage: "verify", status: "paused" }).at(-2), "verify:current", "a paused run is still under way");
    assert.deepEqual(track({ stage: "research", attempts: [attempt("analysis_plan", "completed")] }), ["analysis_plan:done", "research:current", "synthesis:next"]);
    // A stage is ticked only as its latest attempt says.
    const at = (stage, status, startedAt) => ({ ...attempt(stage, status), startedAt });
    assert.deepEqual(track({ stage: "plan", status: "blocked", attempts: [at("plan", "failed", 1)] }).slice(0, 2), ["plan:failed", "worker:next"]);
    // A critic that rejected the plan did its work.
    assert.deepEqual(track({ stage: "escalate", attempts: [at("plan", "inspection_failed", 1), at("critic", "rejected", 2)] }).slice(0, 3), ["plan:failed", "critic:done", "escalate:current"]);
    assert.deepEqual(track({ stage: "worker", attempts: [at("plan", "completed", 2), at("plan", "failed", 1)] })[0], "plan:done", "a later plan that completed");
    assert.deepEqual(track({ stage: "plan", attempts: [at("plan", "failed", 1)] })[0], "plan:current", "a running run retries its stage");
    assert.deepEqual(track({ stage: "judge", status: "completed", attempts: [at("verify", "cancelled", 1)] }).slice(-2), ["verify:done", "judge:done"]);
  });
});

describe("the core's sentences and proposed lines", () => {
  const code = (text) => ({ code: true, text });
  const plain = (text) => ({ code: false, text });
  const cases = [
    ["a sentence without code", "Nothing regressed.", [plain("Nothing regressed.")]],
    [
      "two spans",
      "`git revert -m 1 <merge commit>` for a merge commit, `git revert <commit>` for a squash",
      [code("git revert -m 1 <merge commit>"), plain(" for a merge commit, "), code("git revert <commit>"), plain(" for a squash")],
    ],
    ["a longer fence holds backticks, its padding dropped", "run `` a`b `` now", [plain("run "), code("a`b"), plain(" now")]],
    ["a fence closes only on a run of its own length", "`a``b` c", [code("a``b"), plain(" c")]],
    ["an unclosed backtick is text", "it's `half open", [plain("it's `half open")]],
    ["a blank-only span keeps its blanks", "` ` x", [code(" "), plain(" x")]],
    ["an empty text", "", []],
  ];
  for (const [name, text, pieces] of cases) test(`code spans: ${name}`, () => assert.deepEqual(r.codeSpans(text), pieces));

  test("the first placeholder of a proposed line, to select on focus", () => {
    const line = "`pnpm` is not available here; use <the alternative> instead, or install it with <how>.";
    const [from, to] = r.placeholderRange(line);
    assert.equal(line.slice(from, to), "<the alternative>");
    assert.equal(r.placeholderRange("Use npm; pnpm is missing."), null);
  });
});

describe("whose checkout the reports are of, and why a task has no draft", () => {
  const sessions = [{ sessionId: "a" }, { sessionId: "b" }, { sessionId: "c" }];
  const held = { a: [run("r1", 10)], b: [run("r2", 30), run("r3", 5)], c: null };
  test("the chosen session; else the one whose run started last; else the first", () => {
    assert.equal(r.reportSession(sessions, (id) => held[id], "c"), "c");
    assert.equal(r.reportSession(sessions, (id) => held[id], null), "b");
    assert.equal(r.reportSession(sessions, (id) => held[id], "gone"), "b", "a choice of a session not listed is ignored");
    assert.equal(r.reportSession(sessions, () => null, null), "a");
    assert.equal(r.reportSession([], () => null, null), null);
  });

  const cases = [
    ["a run under way is named", [run("x", 1, { status: "completed" }), run("y", 2, { status: "needs_reconciliation", title: "Divide" })], /^“Divide” needs reconciling; a draft is written once/],
    ["a paused run", [run("y", 2, { status: "paused", title: "", goal: "Add div" })], /^“Add div” is paused;/],
    ["every run ended, none passed", [run("x", 1, { status: "blocked" }), run("z", 3, { status: "cancelled" })], /^None of this task's runs completed with its checks passed/],
    ["no run at all", [], /^This task has no workflow runs/],
  ];
  for (const [name, runs, expected] of cases) test(`no draft: ${name}`, () => assert.match(r.noDraftReason(runs), expected));

  test("answers and shares as the tables show them", () => {
    assert.equal(r.answerText({ value: 0.826, choice: null, confidence: 0.9 }), "0.83 (90% sure)");
    assert.equal(r.answerText({ value: 0.5, choice: null, confidence: null }), "0.5");
    assert.equal(r.answerText({ value: 1, choice: "change", confidence: null }), "change");
    assert.equal(r.answerText({ value: null, choice: null, confidence: null }), "—");
    assert.equal(r.share(0.625), "63%");
    assert.equal(r.share(null), "—");
  });
});

describe("the core's workflow sentences as the user reads them", () => {
  const cases = [
    // The seat as the workflow editor names it, not the core's word for it.
    ["a seat's answer not in the asked shape", "Escalation planner returned an invalid contract: Step must return its requested JSON schema", /^The Escalation seat's answer was not in the shape it was asked for \(a JSON contract\), so the run stopped\./],
    ["a seat the editor does not name keeps the core's word", "Scout returned an invalid contract: Step must return its requested JSON schema", /^The scout's answer was not in the shape/],
    ["the bare parse failure", "Step must return its requested JSON schema", /^The model's answer was not in the shape it was asked for/],
    ["a refusal without its full stop", "A workflow command is already running in this task", /^A workflow command is already running in this task\.$/],
    ["a sentence already ended", "Pause or cancel the active run first.", /^Pause or cancel the active run first\.$/],
    ["a seat's other invalid contract keeps its reason", "Escalation planner returned an invalid contract: Contract 1 has no goal", /^Escalation planner returned an invalid contract: Contract 1 has no goal\.$/],
  ];
  for (const [name, text, expected] of cases) test(name, () => assert.match(m.workflowSentence(text), expected));
});

// A workflow's card in its session's conversation says why it did not go on.
describe("a workflow card's outcome", () => {
  const cases = [
    ["a blocked run says why, as the run view does", "Workflow blocked. Escalation planner returned an invalid contract: Step must return its requested JSON schema", /^Workflow blocked\. The Escalation seat's answer was not in the shape it was asked for/],
    ["a failed start ends its sentence", "Workflow failed. A workflow command is already running in this task", /^Workflow failed\. A workflow command is already running in this task\.$/],
    ["a text of another tool is none", "exit 1", null],
  ];
  for (const [name, text, expected] of cases)
    test(name, () => (expected ? assert.match(m.workflowOutcome(text), expected) : assert.equal(m.workflowOutcome(text), null)));
});
