#include "workflow/engine/verdicts.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "workflow/engine/verify_results.h"

namespace quorvel::workflow::engine {
namespace {

using testing::contract;
using testing::fresh_run;
using testing::kNow;
using testing::running;

TEST(Critic, PassesOnlyALowOrMediumRiskPassWithAReason) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"verdict":"pass","risk":"low","reason":"fine"})", true},
      {R"({"verdict":"pass","risk":"medium","reason":"fine"})", true},
      {R"({"verdict":"pass","reason":"fine"})", false},
      {R"({"verdict":"pass","risk":"low","reason":"  "})", false},
      {R"({"verdict":"pass","risk":"Low","reason":"fine"})", false},
      {R"({"verdict":"fail","risk":"low","reason":"gap"})", false},
      {"not json", false},
  };
  for (const auto& [text, passes] : cases) {
    WorkflowRun run = fresh_run();
    run.stage = WorkflowStage::critic;
    running(run, "c1").status = "completed";
    apply_critic_result(run, text);
    EXPECT_EQ(run.stage, passes ? WorkflowStage::worker : WorkflowStage::escalate) << text;
    EXPECT_EQ(run.attempts.back().status, passes ? "completed" : "rejected") << text;
    if (!passes) {
      EXPECT_EQ(run.reason, text);
    }
  }
}

WorkflowRun panel_run() {
  WorkflowRun run = fresh_run();
  run.stage = WorkflowStage::critic;
  auto& attempt = running(run, "c1");
  for (const char* id : {"r1", "r2"}) {
    WorkflowBranch branch;
    branch.id = id;
    branch.title = std::string(id) + " review";
    branch.provider = "p";
    branch.model = "m";
    branch.status = "queued";
    attempt.branches.push_back(branch);
  }
  run.panel_pending = true;
  return run;
}

nlohmann::json outcome(const char* id, const char* status, const char* text = "report",
                       const char* model = "m") {
  return {{"id", id}, {"status", status}, {"text", text}, {"provider", "p"}, {"model", model}};
}

TEST(ReviewPanel, RefusesMalformedOutcomesWithoutTouchingTheRun) {
  const std::pair<nlohmann::json, std::string_view> cases[] = {
      {nlohmann::json::object(), kMissingReviewOutcomes},
      {{{"branches", {outcome("r1", "completed")}}}, kIncompleteReview},
      {{{"branches", {outcome("r1", "completed"), outcome("r1", "completed")}}}, kDuplicateReview},
      {{{"branches", {outcome("r1", "completed"), outcome("zz", "completed")}}}, kForeignReview},
      {{{"branches", {outcome("r1", "completed"), outcome("r2", "completed", "x", "other")}}},
       kReviewerReceipt},
      {{{"branches", {outcome("r1", "completed"), outcome("r2", "done")}}}, kInvalidReviewStatus},
  };
  for (const auto& [result, error] : cases) {
    WorkflowRun run = panel_run();
    auto applied = apply_panel_outcomes(run, result, kNow);
    ASSERT_FALSE(applied) << result.dump();
    EXPECT_EQ(applied.error().text(), error) << result.dump();
  }
}

TEST(ReviewPanel, OneUsableReportGoesToTheAdjudicatorAndNoneBlocks) {
  WorkflowRun run = panel_run();
  ASSERT_TRUE(apply_panel_outcomes(
      run,
      {{"branches", {outcome("r1", "partial", "found a race"), outcome("r2", "blocked", "", "x")}}},
      kNow));
  EXPECT_FALSE(run.panel_pending);
  EXPECT_TRUE(run.panel_adjudicating);
  EXPECT_EQ(run.stage, WorkflowStage::critic);
  EXPECT_EQ(
      run.attempts.back().result,
      "Reviewer r1 review (p/m, partial)\nfound a race\n\nReviewer r2 review (p/m, blocked)\n");

  WorkflowRun none = panel_run();
  ASSERT_TRUE(apply_panel_outcomes(
      none, {{"branches", {outcome("r1", "failed"), outcome("r2", "failed")}}}, kNow));
  EXPECT_EQ(none.status, WorkflowStatus::blocked);
  EXPECT_EQ(none.reason, std::string(kNoUsableReport));
}

WorkflowRun judge_run(std::size_t contracts, std::uint64_t route) {
  WorkflowRun run = fresh_run();
  for (std::size_t i = 0; i < contracts; ++i)
    run.contracts.push_back(contract("goal " + std::to_string(i)));
  run.route = route;
  run.stage = WorkflowStage::judge;
  run.verified = "h1";
  run.retries = 1;
  running(run, "j" + std::to_string(route), "h1").status = "completed";
  return run;
}

constexpr const char* kAccept = R"({"verdict":"accept","reason":"all clauses hold"})";

TEST(Judge, AcceptMovesToTheNextContractThenToIntegration) {
  WorkflowRun run = judge_run(3, 0);
  run.contracts[2].frozen_paths = {"src/api.rs"};
  auto artifact = testing::inventory("h1", {{"src/api.rs", 7}, {"src/other.rs", 1}});
  apply_judge_result(run, kAccept, artifact, kNow);
  EXPECT_EQ(run.stage, WorkflowStage::worker);
  EXPECT_EQ(run.route, 1u);
  EXPECT_EQ(run.retries, 0u);
  EXPECT_FALSE(run.verified);
  EXPECT_EQ(run.route_baseline, artifact);
  EXPECT_EQ(run.locked_states, (std::map<std::string, AnyJson>{{"src/api.rs", 7}}));

  WorkflowRun last = judge_run(3, 2);
  apply_judge_result(last, kAccept, {}, kNow);
  EXPECT_EQ(last.stage, WorkflowStage::integration_verify);
  EXPECT_EQ(last.status, WorkflowStatus::running);

  WorkflowRun single = judge_run(1, 0);
  apply_judge_result(single, kAccept, {}, kNow);
  EXPECT_EQ(single.status, WorkflowStatus::completed);
  EXPECT_EQ(single.reason, kAccept);
}

TEST(Judge, AnAcceptanceThatFailsItsOwnChecksIsAReject) {
  WorkflowRun run = judge_run(1, 0);
  run.retries = 0;
  apply_judge_result(
      run,
      R"({"verdict":"accept","reason":"ok","checks":{"contract":"pass","scope":"fail","tests":"fail"}})",
      {}, kNow);
  EXPECT_EQ(run.attempts.back().status, "rejected");
  EXPECT_EQ(run.stage, WorkflowStage::worker);
  EXPECT_EQ(
      run.reason,
      "The judge accepted but failed its own tests and scope checks; the check stands and the "
      "verdict is read as a reject. Its reason: ok");
  ASSERT_EQ(run.marks.size(), 2u);
  EXPECT_EQ(run.marks[0].key, "tests");
  EXPECT_EQ(run.marks[1].key, "scope");
}

TEST(Judge, InvalidVerdictsBlockAndAPlanDefectReplans) {
  for (const char* text :
       {R"({"verdict":"maybe","reason":"x"})", R"({"verdict":"accept","reason":" "})"}) {
    WorkflowRun run = judge_run(1, 0);
    apply_judge_result(run, text, {}, kNow);
    EXPECT_EQ(run.status, WorkflowStatus::blocked) << text;
    EXPECT_EQ(run.reason, std::string(kInvalidJudgeVerdict)) << text;
    EXPECT_EQ(run.attempts[0].status, "failed") << text;
  }
  WorkflowRun run = judge_run(1, 0);
  run.retries = 0;
  apply_judge_result(run, R"({"verdict":"reject","reason":"wrong contract","plan_defect":true})",
                     {}, kNow);
  EXPECT_EQ(run.stage, WorkflowStage::escalate);
  EXPECT_TRUE(run.replanning);
}

TEST(Judge, AHighRiskGateAsksTheSecondJudgeBeforeCompleting) {
  WorkflowRun run = judge_run(1, 0);
  run.spec.second_judge = sample_seat("q", "2");
  GateReceipt gate;
  gate.stage = WorkflowStage::verify;
  gate.tier = Tier::high;
  append_gate_receipt(run.evidence, gate);
  apply_judge_result(run, kAccept, {}, kNow);
  EXPECT_TRUE(run.second_review_pending);
  EXPECT_EQ(run.status, WorkflowStatus::running);
  EXPECT_EQ(run.stage, WorkflowStage::judge);
  running(run, "j2", "h1").status = "completed";
  apply_judge_result(run, kAccept, {}, kNow);
  EXPECT_EQ(run.status, WorkflowStatus::completed);
  EXPECT_FALSE(run.second_review_pending);
}

}  // namespace
}  // namespace quorvel::workflow::engine
