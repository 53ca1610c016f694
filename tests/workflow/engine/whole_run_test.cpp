// Whole runs through the state machine: each "next" admits a step and
// renders its ticket, a scripted seat answers it, and the result is
// applied, as the store's transitions do for the driver.
#include <gtest/gtest.h>

#include <functional>

#include "engine_fixture.h"
#include "workflow/engine/admission.h"
#include "workflow/engine/apply_result.h"
#include "workflow/engine/step_result.h"
#include "workflow/engine/ticket.h"

namespace quorvel::workflow::engine {
namespace {

using testing::fresh_run;
using testing::kNow;

// A seat's answer to one ticket: the result and the checkout after it.
struct Answer {
  nlohmann::json result;
  nlohmann::json checkout;
};
using Seats =
    std::function<Answer(const nlohmann::ordered_json& ticket, const nlohmann::json& checkout)>;

// Runs steps until the run stops running; returns the stages that ran.
std::vector<std::string> drive(WorkflowRun& run, nlohmann::json checkout, const Seats& seats,
                               std::size_t max_steps = 20) {
  std::vector<std::string> stages;
  for (std::size_t step = 0; step < max_steps && run.status == WorkflowStatus::running; ++step) {
    EXPECT_TRUE(admit_workflow_step(run, checkout, "", minimal_stage_services(), kNow));
    auto reply = next_workflow_ticket(run, kNow);
    if (!reply || !reply->contains("ticket")) break;
    const auto& ticket = (*reply)["ticket"];
    stages.push_back(ticket["stage"].get<std::string>());
    Answer answer = seats(ticket, checkout);
    answer.result["id"] = ticket["id"];
    answer.result["provider"] = ticket["definition"]["provider"];
    answer.result["model"] = ticket["definition"]["model"];
    checkout = answer.checkout;
    auto applied = apply_step_result(run, answer.result, checkout, minimal_stage_services(), kNow);
    EXPECT_TRUE(applied) << (applied ? "" : applied.error().text());
  }
  return stages;
}

const std::string kPlan =
    R"({"status":"ready","contracts":[{"goal":"Fix the parser","route":"logic",
  "allowed_paths":["src"],"frozen_paths":[],"verification":["make test"],"context_gaps":[],
  "implementation_notes":"parser.rs line 12"}]})";

// Seats that play every stage well; `worker_files` is what the worker leaves.
Seats good_seats(nlohmann::json worker_files) {
  return [worker_files](const nlohmann::ordered_json& ticket, const nlohmann::json& checkout) {
    const std::string stage = ticket["stage"];
    Answer answer{{{"status", "completed"}}, checkout};
    if (stage == "plan") answer.result["text"] = kPlan;
    if (stage == "critic")
      answer.result["text"] = R"({"verdict":"pass","risk":"low","reason":"sound"})";
    if (stage == "worker") {
      answer.result["text"] = R"({"status":"completed","summary":"fixed"})";
      answer.checkout = testing::inventory("h-after", worker_files);
    }
    if (stage == "verify") {
      nlohmann::json checks = nlohmann::json::array();
      for (const auto& command : ticket["commands"]) {
        checks.push_back({{"command", command}, {"exit", 0}});
      }
      answer.result["verification"] = checks;
    }
    if (stage == "judge") {
      answer.result["text"] =
          R"({"verdict":"accept","reason":"every clause holds","plan_defect":false,
        "checks":{"contract":"pass","tests":"pass","scope":"pass","user_words":"pass"}})";
    }
    return answer;
  };
}

TEST(WholeRun, PlanCriticWorkerVerifyJudgeCompletes) {
  WorkflowRun run = fresh_run();
  const auto stages = drive(run, testing::inventory("h-before", {{"src/parser.rs", 1}}),
                            good_seats({{"src/parser.rs", 2}}));
  EXPECT_EQ(stages, (std::vector<std::string>{"plan", "critic", "worker", "verify", "judge"}));
  EXPECT_EQ(run.status, WorkflowStatus::completed);
  ASSERT_EQ(run.attempts.size(), 5u);
  for (const auto& attempt : run.attempts) EXPECT_EQ(attempt.status, "completed");
  EXPECT_EQ(run.attempts[3].dependencies, std::vector<std::string>{run.attempts[2].id});
  ASSERT_EQ(run.evidence.gates.size(), 1u);
  EXPECT_EQ(run.evidence.gates[0].outcome, GateOutcome::passed);
}

TEST(WholeRun, AWorkerWritingOutsideItsContractIsStoppedBeforeVerification) {
  WorkflowRun run = fresh_run();
  const auto stages = drive(run, testing::inventory("h-before", {{"src/parser.rs", 1}}),
                            good_seats({{"src/parser.rs", 2}, {"ci/deploy.yml", 1}}));
  // The worker's shell is not confined; the scope check of the verify step
  // finds the foreign file and asks the user before anything is verified.
  EXPECT_EQ(stages, (std::vector<std::string>{"plan", "critic", "worker"}));
  EXPECT_EQ(run.status, WorkflowStatus::paused);
  EXPECT_EQ(run.stage, WorkflowStage::verify);
  EXPECT_EQ(run.foreign_paths, std::vector<std::string>{"ci/deploy.yml"});
  EXPECT_TRUE(run.evidence.gates.empty());
}

TEST(WholeRun, ACancelledStepGoesToReconciliationAndAFailedOneBlocks) {
  WorkflowRun run = fresh_run();
  drive(run, testing::inventory("h"), [](const auto&, const nlohmann::json& checkout) {
    return Answer{{{"status", "cancelled"}, {"text", ""}}, checkout};
  });
  EXPECT_EQ(run.status, WorkflowStatus::needs_reconciliation);
  EXPECT_EQ(run.attempts.back().status, "interrupted");

  WorkflowRun failing = fresh_run();
  drive(failing, testing::inventory("h"), [](const auto&, const nlohmann::json& checkout) {
    return Answer{{{"status", "failed"}, {"text", "model error"}}, checkout};
  });
  EXPECT_EQ(failing.status, WorkflowStatus::blocked);
  EXPECT_EQ(failing.reason, "Executor failed: model error");
  EXPECT_EQ(failing.attempts.size(), 1u);  // no synthetic record after a failed step
}

TEST(WholeRun, AReadOnlyStepThatChangedTheTreeNeedsReconciliation) {
  WorkflowRun run = fresh_run();
  drive(run, testing::inventory("h"), [](const auto&, const nlohmann::json&) {
    return Answer{{{"status", "completed"}, {"text", kPlan}}, testing::inventory("h-moved")};
  });
  EXPECT_EQ(run.status, WorkflowStatus::needs_reconciliation);
  EXPECT_EQ(run.attempts.back().status, "invalidated");
  EXPECT_EQ(run.reason, std::string(kReadOnlyChanged));
}

TEST(WholeRun, TheAssignedModelMustServeTheStepAndADenialIsFinal) {
  WorkflowRun run = fresh_run();
  ASSERT_TRUE(
      admit_workflow_step(run, testing::inventory("h"), "", minimal_stage_services(), kNow));
  const auto id = run.attempts.back().id;
  WorkflowRun swapped = run;
  ASSERT_TRUE(apply_step_result(
      swapped, {{"id", id}, {"status", "completed"}, {"provider", "p"}, {"model", "other"}},
      testing::inventory("h"), minimal_stage_services(), kNow));
  EXPECT_EQ(swapped.reason, std::string(kReceiptMismatch));

  ASSERT_TRUE(apply_step_result(run,
                                {{"id", id},
                                 {"status", "completed"},
                                 {"provider", "p"},
                                 {"model", "m"},
                                 {"verification", {{{"permissionDenied", true}}}}},
                                testing::inventory("h"), minimal_stage_services(), kNow));
  EXPECT_EQ(run.status, WorkflowStatus::blocked);
  EXPECT_EQ(run.reason, std::string(kPermissionDenied));
  EXPECT_EQ(run.attempts[0].status, "blocked");
}

TEST(WholeRun, AResultIsAppliedOnceAndACancellingRunEndsCancelled) {
  WorkflowRun run = fresh_run();
  ASSERT_TRUE(
      admit_workflow_step(run, testing::inventory("h"), "", minimal_stage_services(), kNow));
  const nlohmann::json result = {{"id", run.attempts.back().id},
                                 {"status", "completed"},
                                 {"provider", "p"},
                                 {"model", "m"},
                                 {"text", kPlan},
                                 {"traceErrors", 3}};
  ASSERT_TRUE(
      apply_step_result(run, result, testing::inventory("h"), minimal_stage_services(), kNow));
  EXPECT_EQ(run.stage, WorkflowStage::critic);
  EXPECT_EQ(run.attempts[0].events.back(), (nlohmann::json{{"count", 3}, {"kind", "trace_gap"}}));
  const WorkflowRun once = run;
  ASSERT_TRUE(
      apply_step_result(run, result, testing::inventory("h"), minimal_stage_services(), kNow));
  EXPECT_EQ(run, once);

  ASSERT_TRUE(
      admit_workflow_step(run, testing::inventory("h"), "", minimal_stage_services(), kNow));
  run.status = WorkflowStatus::cancelling;
  ASSERT_TRUE(apply_step_result(run, {{"id", run.attempts.back().id}, {"status", "failed"}},
                                testing::inventory("h"), minimal_stage_services(), kNow));
  EXPECT_EQ(run.status, WorkflowStatus::cancelled);
  EXPECT_EQ(run.attempts.back().status, "cancelled");
}

TEST(WholeRun, AReceiptIsStoredRedactedAndHashedAsReceived) {
  WorkflowRun run = fresh_run();
  ASSERT_TRUE(
      admit_workflow_step(run, testing::inventory("h"), "", minimal_stage_services(), kNow));
  const nlohmann::json result = {{"id", run.attempts.back().id},
                                 {"status", "completed"},
                                 {"provider", "p"},
                                 {"model", "m"},
                                 {"text", kPlan},
                                 {"checks", {{{"tail", "export AWS_KEY=AKIAIOSFODNN7EXAMPLE"}}}}};
  ASSERT_TRUE(
      apply_step_result(run, result, testing::inventory("h"), minimal_stage_services(), kNow));
  const auto& attempt = run.attempts[0];
  EXPECT_EQ(attempt.receipt["checks"][0]["tail"], "export AWS_KEY=[REDACTED:AWS access key]");
  EXPECT_EQ(attempt.receipt_hash, step_result_hash(result));
  // The same delivery again is recognised through its redacted copy.
  const WorkflowRun once = run;
  ASSERT_TRUE(
      apply_step_result(run, result, testing::inventory("h"), minimal_stage_services(), kNow));
  EXPECT_EQ(run, once);
}

}  // namespace
}  // namespace quorvel::workflow::engine
