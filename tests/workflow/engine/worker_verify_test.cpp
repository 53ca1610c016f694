#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "workflow/engine/stage_services.h"
#include "workflow/engine/verify_results.h"
#include "workflow/engine/worker_results.h"

namespace quorvel::workflow::engine {
namespace {

using testing::contract;
using testing::fresh_run;
using testing::kNow;
using testing::running;

WorkflowRun worker_run() {
  WorkflowRun run = fresh_run();
  run.contracts = {contract()};
  run.stage = WorkflowStage::worker;
  running(run, "w1").status = "completed";
  return run;
}

TEST(WorkerResults, ReadsWhyAWorkerStopped) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<BlockKind> reading;
    WorkflowStatus status;
    WorkflowStage stage;
  };
  const Case cases[] = {
      {"finished", R"({"status":"completed","summary":"done"})", std::nullopt,
       WorkflowStatus::running, WorkflowStage::verify},
      {"missing tool beats the intake", "cargo: exit status 127",
       BlockKind{"done_already", 0.99, 0, 0}, WorkflowStatus::paused, WorkflowStage::worker},
      {"already done", "nothing to do", BlockKind{"done_already", 0.8, 0, 0},
       WorkflowStatus::running, WorkflowStage::verify},
      {"question", "which API?", BlockKind{"needs_user_context", 0.9, 0, 1}, WorkflowStatus::paused,
       WorkflowStage::worker},
      {"sure failed verification retries", "tests fail",
       BlockKind{"verification_failed", 0.9, 0.6, 0}, WorkflowStatus::running,
       WorkflowStage::worker},
      {"low retry value replans", "tests fail", BlockKind{"verification_failed", 0.9, 0.5, 0},
       WorkflowStatus::running, WorkflowStage::escalate},
      {"unsure reading replans", "hmm", BlockKind{"environment", 0.79, 0, 0},
       WorkflowStatus::running, WorkflowStage::escalate},
  };
  for (const auto& c : cases) {
    WorkflowRun run = worker_run();
    run.block_kind = c.reading;
    apply_worker_result(run, {}, c.text, kNow);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.stage, c.stage) << c.name;
    EXPECT_FALSE(run.block_kind) << c.name;
  }
  WorkflowRun run = worker_run();
  apply_worker_result(run, {}, "bash: cargo: command not found", kNow);
  EXPECT_EQ(run.reason,
            "bash: cargo: command not found\n\nThis reads as a missing tool or runtime "
            "(1.00): nothing a retry or a replan can supply. Install it, then Resume "
            "to put a worker back on the same contract.");
  ASSERT_EQ(run.marks.size(), 1u);
  EXPECT_EQ(run.marks[0].key, "cargo");
  EXPECT_EQ(run.reader_stops, std::vector<std::string>{"w1"});
}

TEST(WorkerResults, ChecksThatMovedTheTreePauseAndLeaveTheRun) {
  WorkflowRun run = worker_run();
  run.sensors = {"npm test", "make lint", "go vet"};
  run.sensor_bodies = {{"npm test", "jest"}, {"make lint", "eslint"}};
  apply_worker_result(run, {{"baselineMoved", {"npm test", "make lint"}}},
                      R"({"status":"completed"})", kNow);
  EXPECT_EQ(run.status, WorkflowStatus::paused);
  EXPECT_EQ(run.sensors, std::vector<std::string>{"go vet"});
  EXPECT_TRUE(run.sensor_bodies.empty());
  EXPECT_EQ(run.baseline_stops, std::vector<std::string>{"w1"});
  EXPECT_NE(run.reason->find("checkout: `npm test`, `make lint`. Those checks"), std::string::npos);
}

TEST(WorkerResults, KeepsTheFirstSensorBaselineWithItsTailCut) {
  WorkflowRun run = worker_run();
  const std::string tail = std::string(1000, 'a') + std::string(4000, 'b');
  record_sensor_baseline(run,
                         {{"sensorBaseline", {{{"command", "t"}, {"exit", 1}, {"tail", tail}}}}});
  ASSERT_EQ(run.sensor_baseline.size(), 1u);
  EXPECT_EQ(run.sensor_baseline[0]["tail"], std::string(4000, 'b'));
  EXPECT_EQ(run.sensor_baseline[0]["truncated"], true);
  EXPECT_TRUE(run.sensor_baseline[0]["timedOut"].is_null());
  record_sensor_baseline(run, {{"sensorBaseline", {{{"command", "other"}}}}});
  EXPECT_EQ(run.sensor_baseline[0]["command"], "t");
}

WorkflowRun verify_run(std::vector<std::string> commands) {
  WorkflowRun run = fresh_run();
  run.contracts = {contract("goal", std::move(commands))};
  run.stage = WorkflowStage::verify;
  run.route_baseline = testing::inventory("h0", {{"src/a.rs", 1}});
  running(run, "v1", "h1").status = "completed";
  return run;
}

nlohmann::json check(const std::string& command, int exit) {
  return {{"command", command}, {"exit", exit}, {"tail", "output of " + command}};
}

TEST(VerifyResults, PassesOnlyEveryCommandInOrderAtExitZero) {
  const auto after = testing::inventory("h1", {{"src/a.rs", 2}});
  const std::pair<nlohmann::json, bool> cases[] = {
      {{check("a", 0), check("b", 0)}, true},
      {{check("b", 0), check("a", 0)}, false},
      {{check("a", 0), check("b", 0), check("c", 0)}, false},
      {{check("a", 0), check("b", 1)}, false},
  };
  for (const auto& [verification, passes] : cases) {
    WorkflowRun run = verify_run({"a", "b"});
    ASSERT_TRUE(apply_verify_result(run, {{"verification", verification}}, after,
                                    minimal_stage_services(), kNow));
    EXPECT_EQ(run.stage, passes ? WorkflowStage::judge : WorkflowStage::worker)
        << verification.dump();
    EXPECT_EQ(run.verified, passes ? std::optional<std::string>("h1") : std::nullopt);
    ASSERT_EQ(run.evidence.gates.size(), 1u);
    EXPECT_EQ(run.evidence.gates[0].outcome, passes ? GateOutcome::passed : GateOutcome::failed);
  }
  WorkflowRun run = verify_run({"a"});
  auto refused =
      apply_verify_result(run, nlohmann::json::object(), after, minimal_stage_services(), kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kMissingVerification);
}

TEST(VerifyResults, AWorkerThatWritesOutsideItsContractIsCaughtAtTheGate) {
  WorkflowRun run = verify_run({"a"});
  const auto after = testing::inventory("h1", {{"src/a.rs", 2}, {"deploy/secret.yml", 1}});
  ASSERT_TRUE(apply_verify_result(run, {{"verification", {check("a", 0)}}}, after,
                                  minimal_stage_services(), kNow));
  EXPECT_EQ(run.stage, WorkflowStage::worker);
  EXPECT_EQ(run.retries, 1u);
  EXPECT_EQ(run.attempts.back().status, "failed");
  EXPECT_EQ(run.reason, "Verification failed.\n- Outside allowed paths: deploy/secret.yml");
  EXPECT_EQ(run.evidence.gates.back().facts.size(), 1u);
}

TEST(VerifyResults, TheFailureReportSaysWhyEachCommandFailed) {
  nlohmann::json results = {
      {{"command", "slow"}, {"exit", 143}, {"timedOut", true}, {"tail", "killed"}},
      {{"command", "denied"}, {"permissionDenied", true}, {"tail", ""}},
      {{"command", "ok"}, {"exit", 0}},
      {{"command", "bad"}, {"exit", 2}, {"tail", std::string(2500, 'x') + "END"}},
  };
  const auto report =
      verification_failure_report(results, {"slow", "denied", "ok", "bad", "never"}, {"a finding"});
  EXPECT_EQ(report,
            "Verification failed.\n- `slow` ran out of time:\nkilled\n- `denied` was refused "
            "permission:\n\n- `bad` exited 2:\n" +
                std::string(1997, 'x') + "END\n- `never` did not run.\n- a finding");
}

TEST(VerifyResults, AnIssuesFailingTestMustFailForTheRightReason) {
  const nlohmann::json results = {
      {{"command", "green"}, {"exit", 0}},
      {{"command", "import"}, {"exit", 1}, {"tail", "E   ModuleNotFoundError: no module named x"}},
      {{"command", "assert"}, {"exit", 1}, {"tail", "AssertionError: 1 != 2"}},
      {{"command", "gone"}, {"exit", 127}},
  };
  const std::vector<std::string> commands = {"green", "import", "assert", "gone", "missing"};
  const auto bug = check_issue_failing_test(results, commands, {}, false);
  ASSERT_EQ(bug.size(), 4u);
  EXPECT_EQ(bug[0].rfind("`green` passed on the untouched code", 0), 0u);
  EXPECT_EQ(bug[1].rfind("`import` fails before the code it is about runs", 0), 0u);
  EXPECT_EQ(bug[2].rfind("`gone` did not run to an end", 0), 0u);
  EXPECT_EQ(bug[3], "`missing` did not run.");
  const auto feature = check_issue_failing_test(results, {"import"}, {}, true);
  EXPECT_TRUE(feature.empty());
  EXPECT_TRUE(check_issue_failing_test(results, {"import"}, {{"import", 0.5}}, false).empty());
  EXPECT_EQ(check_issue_failing_test(results, {"assert"}, {{"assert", 0.9}}, false).size(), 1u);
}

TEST(VerifyResults, KeepsTheNewestTwelveReceipts) {
  RunEvidence evidence;
  for (std::uint64_t i = 0; i < 13; ++i) {
    GateReceipt receipt;
    receipt.at = i;
    append_gate_receipt(evidence, receipt);
  }
  ASSERT_EQ(evidence.gates.size(), 12u);
  EXPECT_EQ(evidence.gates.front().at, 1u);
  EXPECT_EQ(evidence.gates_dropped, 1u);
  evidence.gates_dropped = std::numeric_limits<std::uint32_t>::max();
  append_gate_receipt(evidence, GateReceipt{});
  EXPECT_EQ(evidence.gates_dropped, std::numeric_limits<std::uint32_t>::max());
}

TEST(SoloRuns, CompleteOnACleanGateOrArePromotedWithTheReason) {
  struct Case {
    nlohmann::json after_files;
    std::vector<std::string> rules;
    Tier tier;
    std::optional<std::string> promoted_because;
  };
  const Case cases[] = {
      {{{"src/a.rs", 2}}, {"M5"}, Tier::medium, std::nullopt},
      {{{"src/a.rs", 2}},
       {"M5", "M3"},
       Tier::medium,
       "the change's gate named M3, which a solo change leaves unread"},
      {{{"src/a.rs", 2}}, {}, Tier::high, "the change reads High risk at its gate"},
      {{{"src/a.rs", 1}}, {}, Tier::low, "the solo worker changed nothing"},
  };
  for (const auto& c : cases) {
    class FixedTier final : public StageServices {
     public:
      explicit FixedTier(const Case& c) : case_(c) {}
      Result<void> validate_issue_plan(WorkflowRun&) const override { return ok(); }
      Result<std::vector<WorkflowBranch>> load_investigation_plan(
          const WorkflowRun&) const override {
        return std::vector<WorkflowBranch>{};
      }
      Result<void> accept_investigation_outcomes(WorkflowRun&, const AnyJson&, const AnyJson&,
                                                 std::uint64_t) const override {
        return ok();
      }
      GateReceipt build_gate_receipt(const WorkflowRun&, const GateInputs&,
                                     std::uint64_t) const override {
        GateReceipt receipt;
        receipt.tier = case_.tier;
        for (const auto& rule : case_.rules) receipt.tier_reasons.push_back({rule, {}, "why"});
        return receipt;
      }

     private:
      const Case& case_;
    } stages(c);
    WorkflowRun run = verify_run({"a"});
    run.solo = true;
    run.contracts[0].allowed_paths = {"**"};
    run.attempts.insert(run.attempts.begin(), WorkflowAttempt{});
    run.attempts.front().id = "w0";
    run.attempts.front().stage = WorkflowStage::worker;
    ASSERT_TRUE(apply_verify_result(run, {{"verification", {check("a", 0)}}},
                                    testing::inventory("h1", c.after_files), stages, kNow));
    EXPECT_FALSE(run.solo);
    if (!c.promoted_because) {
      EXPECT_EQ(run.status, WorkflowStatus::completed);
      continue;
    }
    EXPECT_EQ(run.stage, WorkflowStage::plan);
    EXPECT_TRUE(run.contracts.empty());
    EXPECT_EQ(run.reason, "Solo was not enough: " + *c.promoted_because);
    EXPECT_EQ(run.solo_attempts, std::vector<std::string>{"w0"});
  }
}

}  // namespace
}  // namespace quorvel::workflow::engine
