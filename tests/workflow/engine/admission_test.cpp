/*
 * Drives the step that decides what a run does next, given the run and a JSON snapshot of the
 * checkout. A call either appends a running attempt, or succeeds while leaving the run blocked,
 * paused or in need of reconciliation with a reason, or returns an error. The runs exist in memory
 * only, and several tests admit the same run repeatedly, setting its stage and attempt status by
 * hand in between to stand for finished steps. A test that edits the run's spec must recompute
 * definition_hash before admitting, or the run is stopped as changed before the rule under test is
 * reached.
 */
#include "workflow/engine/admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "engine_fixture.h"

namespace quorvel::workflow::engine {
namespace {

using testing::contract;
using testing::fresh_run;
using testing::kNow;
using testing::running;

// Holds the services and the clock fixed, so a result depends only on the run and the snapshot. A
// true result does not mean that a step started: a run that was just blocked or paused also
// returns success, so callers check its status.
Result<void> admit(WorkflowRun& run, const nlohmann::json& state) {
  return admit_workflow_step(run, state, "", minimal_stage_services(), kNow);
}

// Builds a checkout snapshot. The number beside each path stands in for its content: the same
// number in two snapshots means an unchanged file, and a different one means an edit.
nlohmann::json state(std::string hash = "h0", nlohmann::json files = {{"src/a.rs", 1}}) {
  return testing::inventory(std::move(hash), std::move(files));
}

TEST(Admission, AppendsOneRunningAttemptWithTheSeatAndBrief) {
  WorkflowRun run = fresh_run();
  run.spec.plan = sample_seat("planner", "big");
  run.spec.plan.thinking = Effort::kHigh;
  // The seat was edited after the run was built, so the hash has to follow or the run would be
  // stopped with kRuntimeChanged.
  run.definition_hash = workflow_definition_hash(run.spec);
  run.user_turns = {"please fix the parser"};
  ASSERT_TRUE(admit(run, state()));
  ASSERT_EQ(run.attempts.size(), 1u);
  const auto& attempt = run.attempts[0];
  EXPECT_EQ(attempt.status, "running");
  EXPECT_EQ(attempt.stage, WorkflowStage::plan);
  EXPECT_EQ(attempt.provider, "planner");
  EXPECT_EQ(attempt.thinking, "high");
  EXPECT_EQ(attempt.artifact_hash, "h0");
  EXPECT_EQ(attempt.attempt_number, 1u);
  EXPECT_EQ(attempt.id.size(), 36u);
  // The user's turns are put in the prompt as a list numbered from 1.
  EXPECT_NE(attempt.prompt.find("1. please fix the parser"), std::string::npos);
  // A second "next" while the step runs changes nothing.
  const WorkflowRun before = run;
  ASSERT_TRUE(admit(run, state()));
  EXPECT_EQ(run, before);
}

// These cases come back as errors, unlike the budget and scope cases below, which succeed and
// record a status and reason on the run.
TEST(Admission, RefusalsLeaveTheRunAsItWas) {
  WorkflowRun waiting = fresh_run();
  waiting.adoption_pending = true;
  waiting.status = WorkflowStatus::blocked;
  auto refused = admit(waiting, state());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kAwaitingExecutor);

  WorkflowRun no_hash = fresh_run();
  no_hash.stage = WorkflowStage::critic;
  no_hash.contracts = {contract()};
  // The snapshot has no "hash" entry, so there is no artifact to tie the critic's attempt to.
  auto missing = admit(no_hash, {{"contract_lint_errors", {{"bad path"}}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), kMissingArtifactHash);

  WorkflowRun past = fresh_run();
  past.stage = WorkflowStage::verify;
  past.contracts = {contract()};
  // route selects the active contract. With a single contract in the list, 3 points past its end.
  past.route = 3;
  auto no_contract = admit(past, state());
  ASSERT_FALSE(no_contract);
  EXPECT_EQ(no_contract.error().text(), kNoActiveContract);
}

TEST(Admission, BlocksOrPausesRunsOverTheirBudget) {
  // Adds the given number of completed attempts and books all the tokens on the last one. attempts
  // must be at least 1, since back() is taken afterwards.
  const auto spent = [](WorkflowRun& run, std::size_t attempts, std::uint64_t tokens) {
    for (std::size_t i = 0; i < attempts; ++i) {
      running(run, "a" + std::to_string(i)).status = "completed";
    }
    run.attempts.back().usage = {{"input", tokens}};
  };
  WorkflowRun plain = fresh_run();
  // Spending exactly the budget already counts as exhausted; the limit does not have to be passed.
  spent(plain, 1, plain.token_budget);
  ASSERT_TRUE(admit(plain, state()));
  EXPECT_EQ(plain.status, WorkflowStatus::blocked);
  EXPECT_EQ(plain.reason, std::string(kBudgetExhausted));

  WorkflowRun issue = fresh_run();
  issue.issue = TriageIssue{"#1", "u", "t", IssueKind::bug};
  issue.verified = "h0";
  // Reaching the limit pauses an issue run where it blocked the plain one, because resuming grants
  // a further allowance. The reason quotes the amounts used and allowed.
  spent(issue, 1, 1000000);
  ASSERT_TRUE(admit(issue, state()));
  EXPECT_EQ(issue.status, WorkflowStatus::paused);
  EXPECT_EQ(issue.reason,
            "This issue run has used its allowance (1000000 of 1000000 tokens, 0 of 60 minutes). "
            "Resume to give it as much again, or cancel it.");
  // The pause keeps the verified hash, so the earlier verification is not lost when the run is
  // resumed.
  EXPECT_EQ(issue.verified, "h0");

  WorkflowRun forty = fresh_run();
  forty.issue = issue.issue;
  // Forty attempts with a single token between them show that the number of attempts has a limit
  // of its own, and that it blocks even an issue run instead of offering more.
  spent(forty, 40, 1);
  ASSERT_TRUE(admit(forty, state()));
  EXPECT_EQ(forty.status, WorkflowStatus::blocked);
}

TEST(Admission, GuardsTheJudgeAndReadOnlyRuns) {
  WorkflowRun judge = fresh_run();
  judge.contracts = {contract()};
  judge.stage = WorkflowStage::judge;
  judge.verified = "h1";
  // The snapshot has no hash, so it cannot match the verified "h1". For the judge this sets the
  // run aside for reconciliation and adds no attempt, where the critic's missing hash above was an
  // error.
  ASSERT_TRUE(admit(judge, {{"files", nlohmann::json::object()}}));
  EXPECT_EQ(judge.status, WorkflowStatus::needs_reconciliation);
  EXPECT_EQ(judge.reason, std::string(kJudgeArtifactChanged));
  EXPECT_TRUE(judge.attempts.empty());

  WorkflowRun analysis = fresh_run();
  analysis.analysis = true;
  // A worker would edit the checkout, which an analysis run must not do, so the stage itself is
  // refused.
  analysis.stage = WorkflowStage::worker;
  ASSERT_TRUE(admit(analysis, state()));
  EXPECT_EQ(analysis.status, WorkflowStatus::blocked);
  EXPECT_EQ(analysis.reason, std::string(kReadOnlyAnalysis));

  WorkflowRun changed = fresh_run();
  // The seat is changed and definition_hash deliberately is not. This is the mismatch the other
  // tests avoid by computing the hash again.
  changed.spec.worker = sample_seat("edited", "since");
  ASSERT_TRUE(admit(changed, state()));
  EXPECT_EQ(changed.reason, std::string(kRuntimeChanged));
}

// A contract that fails lint is sent back to the planner once. The lint_replan flag remembers
// this, so a second failure blocks the run instead of going round again.
TEST(Admission, TheFirstLintFailureBouncesToThePlannerAndTheSecondBlocks) {
  WorkflowRun run = fresh_run();
  running(run, "p1").status = "completed";
  run.contracts = {contract()};
  run.stage = WorkflowStage::critic;
  const nlohmann::json lint = {{"hash", "h0"},
                               {"files", nlohmann::json::object()},
                               {"lint_errors", {"no such program: mak"}}};
  ASSERT_TRUE(admit(run, lint));
  EXPECT_EQ(run.status, WorkflowStatus::running);
  // One call does both things: it moves the run from critic back to plan and appends the planner's
  // attempt, so no second admission is needed.
  EXPECT_EQ(run.stage, WorkflowStage::plan);
  EXPECT_TRUE(run.lint_replan);
  EXPECT_EQ(run.attempts.back().stage, WorkflowStage::plan);
  EXPECT_EQ(run.marks.at(0).kind, "lint");
  EXPECT_EQ(run.reason, R"(Contract lint failed: ["no such program: mak"])");

  // Completes the new plan by hand and returns to the critic with the same lint errors.
  // lint_replan is still set from the first bounce, and it turns this failure into a block.
  run.attempts.back().status = "completed";
  run.stage = WorkflowStage::critic;
  ASSERT_TRUE(admit(run, lint));
  EXPECT_EQ(run.status, WorkflowStatus::blocked);

  // A list that is not all messages bounces with its text and records no marks.
  WorkflowRun mixed = fresh_run();
  running(mixed, "p1").status = "completed";
  mixed.contracts = {contract()};
  mixed.stage = WorkflowStage::critic;
  nlohmann::json odd = lint;
  // The 7 makes the list mixed. The reason can still quote the whole list as JSON, but the marks
  // are left empty, not filled from the one usable message.
  odd["lint_errors"] = {"no such program: mak", 7};
  ASSERT_TRUE(admit(mixed, odd));
  EXPECT_EQ(mixed.stage, WorkflowStage::plan);
  EXPECT_EQ(mixed.reason, R"(Contract lint failed: ["no such program: mak",7])");
  EXPECT_TRUE(mixed.marks.empty());
}

TEST(Admission, VerificationPausesForForeignPathsAndBlocksOtherScopeProblems) {
  WorkflowRun run = fresh_run();
  run.contracts = {contract()};
  run.stage = WorkflowStage::verify;
  // The scope check compares the new snapshot with route_baseline. src/a.rs going from 1 to 2 is
  // allowed by the contract, while notes.txt is new and lies outside it.
  run.route_baseline = state("h0", {{"src/a.rs", 1}});
  ASSERT_TRUE(admit(run, state("h1", {{"src/a.rs", 2}, {"notes.txt", 1}})));
  EXPECT_EQ(run.status, WorkflowStatus::paused);
  EXPECT_EQ(run.foreign_paths, std::vector<std::string>{"notes.txt"});
  // rfind with position 0 matches only at the start, so this checks how the reason begins and
  // leaves the rest of the text free.
  EXPECT_EQ(run.reason->rfind("The checkout changed under this run outside the contract's paths: "
                              "notes.txt. ",
                              0),
            0u);

  WorkflowRun moved = fresh_run();
  moved.contracts = {contract()};
  moved.stage = WorkflowStage::verify;
  moved.route_baseline = state("h0", {{"src/a.rs", 1}});
  auto after = state("h1", {{"src/a.rs", 1}, {"notes.txt", 1}});
  // The foreign path alone would pause the run. With HEAD moved as well, the run is blocked and
  // the reason lists both problems, joined by a semicolon.
  after["head"] = "other";
  ASSERT_TRUE(admit(moved, after));
  EXPECT_EQ(moved.status, WorkflowStatus::blocked);
  EXPECT_EQ(moved.reason,
            "Artifact scope failed before verification: HEAD changed; Outside "
            "allowed paths: notes.txt");
}

// The first worker step fixes the snapshots and the project checks that later steps are measured
// against. A retry must not take them again, or the failed attempt's edits would count as the
// starting point.
TEST(Admission, TheFirstWorkerTakesTheBaselinesAndARetryGetsTheRetrySeat) {
  WorkflowRun run = fresh_run();
  run.contracts = {contract()};
  run.stage = WorkflowStage::worker;
  run.spec.retry = sample_seat("retry", "r");
  run.definition_hash = workflow_definition_hash(run.spec);
  run.project_checks = true;
  auto first = state("h0");
  // Of the three checks only "npm test" is kept. The 7 is not text, and "CI=1 make test" is the
  // contract's own command behind an environment assignment, so its body is dropped along with it.
  first["project_sensors"] = {{"checks", {"npm test", "CI=1 make test", 7}},
                              {"bodies", {{"npm test", "jest --ci"}, {"CI=1 make test", "x"}}}};
  ASSERT_TRUE(admit(run, first));
  EXPECT_EQ(run.baseline, first);
  EXPECT_EQ(run.route_baseline, first);
  // The contract already runs "make test"; a body that is not text is left out.
  EXPECT_EQ(run.sensors, std::vector<std::string>{"npm test"});
  EXPECT_EQ(run.sensor_bodies, (std::map<std::string, std::string>{{"npm test", "jest --ci"}}));
  EXPECT_EQ(run.attempts.back().provider, "p");

  run.attempts.back().status = "failed";
  // The checkout now has hash "h2", yet route_baseline stays at the first snapshot, so the failed
  // attempt's changes remain visible as part of this route. The failure also moves the step to the
  // retry seat and counts it as attempt 2.
  ASSERT_TRUE(admit(run, state("h2")));
  EXPECT_EQ(run.route_baseline, first);
  EXPECT_EQ(run.attempts.back().provider, "retry");
  EXPECT_EQ(run.attempts.back().attempt_number, 2u);
  EXPECT_NE(run.attempts.back().prompt.find("This is attempt 2 on this contract."),
            std::string::npos);
}

TEST(Admission, PendingCoverageExtendsTheSnapshotsWithDeclaredPathsOutsideIt) {
  // One row of the table: the pending list the run starts with, the paths that must be added to
  // its baseline, and the stage of the last completed attempt.
  struct Case {
    const char* name;
    // Unset and empty differ. Unset means no extension is due, while an empty list means one is
    // due with no path held back. A path named in the list is left out of the extension.
    std::optional<std::vector<std::string>> pending;
    std::vector<std::string> added;
    WorkflowStage last = WorkflowStage::plan;
  };
  // The request declares src/b.rs, 7, docs/new.md and src/a.rs. The 7 is not text and src/a.rs is
  // already in the baseline, which leaves src/b.rs and docs/new.md as candidates. Listing src/b.rs
  // as pending then leaves just docs/new.md.
  const std::vector<Case> cases = {
      {"none pending", std::nullopt, {}},
      {"an empty list", std::vector<std::string>{}, {"docs/new.md", "src/b.rs"}},
      {"one path pending", std::vector<std::string>{"src/b.rs"}, {"docs/new.md"}},
      {"after an escalated plan",
       std::vector<std::string>{},
       {"docs/new.md", "src/b.rs"},
       WorkflowStage::escalate},
      // An older record's empty list left behind a later step: the worker's
      // new file stays outside the snapshots, so the gate still sees it.
      {"left over behind a worker step", std::vector<std::string>{}, {}, WorkflowStage::worker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowRun run = fresh_run();
    run.stage = WorkflowStage::critic;
    run.contracts = {contract()};
    run.attempts = {sample_attempt("a-1", c.last)};
    run.attempts.back().status = "completed";
    run.baseline = state("b0", {{"src/a.rs", 1}});
    // src/b.rs is in this snapshot with 5 but missing from the baseline, and the request has it
    // with 2. One path therefore tests both adding an entry and keeping an existing one.
    run.route_baseline = state("r0", {{"src/a.rs", 1}, {"src/b.rs", 5}});
    run.coverage_pending = c.pending;
    auto request = state("h1", {{"src/a.rs", 1}, {"src/b.rs", 2}});
    request["declared_extra"] = {"src/b.rs", 7, "docs/new.md", "src/a.rs"};
    ASSERT_TRUE(admit(run, request));
    // The list is cleared in every case, even where it was left over and added nothing, so it
    // cannot take effect at a later step.
    EXPECT_FALSE(run.coverage_pending);
    const auto& files = run.baseline["files"];
    for (const char* path : {"src/b.rs", "docs/new.md"}) {
      const bool expected = std::ranges::find(c.added, path) != c.added.end();
      EXPECT_EQ(files.contains(path), expected) << path;
    }
    // Once paths are added, the snapshot no longer matches the checkout its hash was taken from.
    // The hash becomes null and coverage_extended is set; with nothing added, "b0" stays.
    EXPECT_EQ(run.baseline["hash"], c.added.empty() ? nlohmann::json("b0") : nlohmann::json());
    EXPECT_EQ(run.baseline.contains("coverage_extended"), !c.added.empty());
    if (files.contains("src/b.rs")) {
      // An added path takes its value from the request's files, here 2.
      EXPECT_EQ(files["src/b.rs"], 2);
    }
    if (files.contains("docs/new.md")) {
      // docs/new.md is declared but absent from the request's files, so it is entered as null:
      // known to the snapshot, with no content yet.
      EXPECT_TRUE(files["docs/new.md"].is_null());
    }
    // A path the snapshot already holds keeps its entry.
    EXPECT_EQ(run.route_baseline["files"]["src/b.rs"], 5);
    // The route baseline is extended in the same cases as the baseline. It already holds src/b.rs,
    // but docs/new.md is in both non-empty expectations and is new to it.
    EXPECT_EQ(run.route_baseline.contains("coverage_extended"), !c.added.empty());
  }
}

// A pending panel turns the critic step into one attempt with a branch per reviewer.
TEST(Admission, APanelSharesHalfThePoolAmongTwoToFourReviewers) {
  WorkflowRun run = fresh_run();
  run.stage = WorkflowStage::critic;
  run.panel_pending = true;
  run.contracts = {contract()};
  run.token_budget = 100001;
  run.spec.reviewers = {sample_seat("a", "1"), sample_seat("b", "2"), sample_seat("c", "3")};
  run.definition_hash = workflow_definition_hash(run.spec);
  ASSERT_TRUE(admit(run, state()));
  const auto& branches = run.attempts.back().branches;
  ASSERT_EQ(branches.size(), 3u);
  EXPECT_EQ(branches[0].title, "a/1 review");
  EXPECT_EQ(branches[0].token_budget, 16667u);
  // Half of 100001 rounds down to 50000. Divided by three that is 16666 with 2 left over, and the
  // spare tokens go to the first branches: 16667, 16667 and 16666, which add up to 50000 again.
  EXPECT_EQ(branches[2].token_budget, 16666u);
  // The seats belong to the branches, so the attempt that holds them names no provider of its own.
  EXPECT_FALSE(run.attempts.back().provider);

  WorkflowRun lone = run;
  lone.attempts.clear();
  lone.spec.reviewers.resize(1);
  // Recomputed after the roster was cut to one, so the run is blocked for its panel size and not
  // for a changed definition.
  lone.definition_hash = workflow_definition_hash(lone.spec);
  ASSERT_TRUE(admit(lone, state()));
  EXPECT_EQ(lone.status, WorkflowStatus::blocked);
  EXPECT_EQ(lone.reason, std::string(kPanelSize) + ". Change the roster or start a new workflow.");
}

}  // namespace
}  // namespace quorvel::workflow::engine

namespace quorvel::workflow::engine {
namespace {

// Builds an analysis run with one research attempt holding a branch for each given status. The
// attempt is marked completed even when a branch is not, so that admission goes on to weigh the
// pool and the time left. 100000 tokens are reserved for the synthesis.
WorkflowRun research_run(std::vector<std::string> statuses) {
  WorkflowRun run = testing::fresh_run();
  run.analysis = true;
  run.stage = WorkflowStage::research;
  run.synthesis_reserve_tokens = 100000;
  auto& attempt = testing::running(run, "r1");
  attempt.status = "completed";
  for (auto& status : statuses) {
    WorkflowBranch branch;
    branch.status = status;
    attempt.branches.push_back(branch);
  }
  return run;
}

TEST(AnalysisStops, ASpentPoolOrShortTimePausesWithAnOffer) {
  WorkflowRun pool = research_run({"completed", "failed", "running"});
  pool.attempts[0].usage = {{"input", 1234567}};
  // The readers' share is 1300000 less the 100000 reserved, or 1200000. The 1234567 used exceeds
  // that share though not the whole pool, so the run pauses while the answer can still be paid
  // for. Only the "running" reader counts as stopped; the completed and failed ones do not.
  pool.token_budget = 1300000;
  ASSERT_TRUE(admit_workflow_step(pool, testing::inventory("h0"), "", minimal_stage_services(),
                                  testing::kNow));
  EXPECT_EQ(pool.status, WorkflowStatus::paused);
  EXPECT_EQ(pool.pool_extension, 500000u);
  EXPECT_EQ(pool.reader_note,
            "Shared pool reached · readers used 1.2M of their 1.2M share, 100k "
            "held for the answer · 1 reader waiting on your choice");
  EXPECT_NE(pool.reason->find("1 reader stopped before finishing. Extend the pool by 500k tokens "
                              "to resume it where it stopped"),
            std::string::npos);
  EXPECT_TRUE(pool.reason->ends_with(
      "Continue with 500k more tokens or Write the answer now, on the run in Workflows."))
      << *pool.reason;

  WorkflowRun late = research_run({"running", "queued"});
  late.time_budget_ms = 5400000;
  // 5400000 ms is 90 minutes. The run is dated 80 minutes back, which leaves exactly the 10
  // minutes kept for the synthesis, and that is already enough to pause it. The queued reader
  // counts as stopped along with the running one.
  late.created_at = testing::kNow - 5400000 + 600000;
  ASSERT_TRUE(admit_workflow_step(late, testing::inventory("h0"), "", minimal_stage_services(),
                                  testing::kNow));
  // 3600000 ms is the 60 minutes that the reason offers.
  EXPECT_EQ(late.time_extension, 3600000u);
  EXPECT_EQ(late.reason->rfind("This analysis has used its 90 minutes of run time, keeping 10 for "
                               "the synthesis. 2 readers stopped before finishing. Extend the "
                               "time by 60 minutes to resume them where they stopped",
                               0),
            0u);
  EXPECT_TRUE(late.reason->ends_with(
      "Continue for 60 more minutes or Write the answer now, on the run in Workflows."))
      << *late.reason;
}

TEST(Admission, TheFirstWorkerTakesTheReviewFileAndSkippedChecksThatLaterBriefsRead) {
  nlohmann::json request = state("h0", {{"src/a.rs", 1}, {"src/auth/key.rs", 1}});
  // The hash is given 70 characters so that the stored copy, expected to have 64, shows that it is
  // cut to length.
  request["review"] = {{"failure", {"a login that lets anyone in"}},
                       {"sensitive", {"src/auth"}},
                       {"hash", std::string(70, 'f')}};
  // The second skipped entry has a reason but no check name, so only the "e2e" entry is expected
  // in the evidence.
  request["project_sensors"] = {
      {"checks", {"npm test"}},
      {"skipped", {{{"check", "e2e"}, {"why", "needs a browser"}}, {{"why", "no check"}}}}};

  // A critic before any worker reads the request's copy for its note only.
  WorkflowRun critic = fresh_run();
  critic.contracts = {contract()};
  critic.stage = WorkflowStage::critic;
  ASSERT_TRUE(admit(critic, request));
  EXPECT_FALSE(critic.evidence.review);
  EXPECT_NE(critic.evidence.brief_note.find("Paths it marks sensitive: `src/auth`."),
            std::string::npos);
  // The failure listed in the review file still reaches the critic's prompt as a bullet, although
  // no review is stored on the run yet.
  EXPECT_NE(critic.attempts.back().prompt.find("- a login that lets anyone in"), std::string::npos);

  WorkflowRun run = fresh_run();
  run.contracts = {contract()};
  run.stage = WorkflowStage::worker;
  run.project_checks = true;
  ASSERT_TRUE(admit(run, request));
  ASSERT_TRUE(run.evidence.review);
  // The request gives no path; admission fills in this name itself.
  EXPECT_EQ(run.evidence.review->path, "REVIEW.md");
  EXPECT_EQ(run.evidence.review->hash, std::string(64, 'f'));
  EXPECT_EQ(run.evidence.skipped_checks, (std::vector<SkippedCheck>{{"e2e", "needs a browser"}}));
  EXPECT_TRUE(run.evidence.brief_note.empty());

  // The judge's note names the sensitive paths the change touched; a later
  // request's review object changes nothing stored.
  run.attempts.back().status = "completed";
  run.stage = WorkflowStage::judge;
  // Matches the hash of the snapshot below. Otherwise the judge guard would set the run aside for
  // reconciliation before any note was written.
  run.verified = "h1";
  // Only src/auth/key.rs differs from the baseline, going from 1 to 2. It lies under the stored
  // sensitive path src/auth, so the judge's note names it, and src/a.rs is unchanged.
  nlohmann::json after = state("h1", {{"src/a.rs", 1}, {"src/auth/key.rs", 2}});
  after["review"] = {{"sensitive", {"elsewhere"}}};
  ASSERT_TRUE(admit(run, after));
  EXPECT_EQ(run.evidence.review->sensitive, std::vector<std::string>{"src/auth"});
  EXPECT_NE(run.evidence.brief_note.find("Sensitive paths this change touches: `src/auth/key.rs`."),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::workflow::engine
