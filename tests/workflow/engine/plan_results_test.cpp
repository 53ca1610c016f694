/*
 * Feeds planner replies, written as JSON text, to read_planner_result and apply_plan_result and
 * checks what comes out. The reading tests look only at the outcome, a variant that holds a ready,
 * blocked or invalid plan. The applying tests start from a fresh run, mark its planner attempt
 * completed, hand in a reply and read the stage, reason, contracts and authors left on the run.
 * Where a test applies or bounces twice, the second call meets the state the first one left, so
 * the order of the calls is part of what is checked.
 */
#include "workflow/engine/plan_results.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "workflow/engine/stage_services.h"
#include "workflow/engine/step_result.h"
#include "workflow/engine/vocabulary.h"

namespace quorvel::workflow::engine {
namespace {

using testing::contract;
using testing::fresh_run;
using testing::kNow;
using testing::running;

// update works on whole top-level keys: an override of allowed_paths replaces the list and does
// not add to it. A key the defaults lack is added, which is how post_edit, expect and the unknown
// fields get into a reply.
nlohmann::json contract_json(nlohmann::json overrides = nlohmann::json::object()) {
  nlohmann::json value = {{"goal", "Fix it"},
                          {"route", "logic"},
                          {"allowed_paths", {"src"}},
                          {"frozen_paths", nlohmann::json::array()},
                          {"verification", {"make test"}}};
  value.update(overrides);
  return value;
}

// An empty vector still writes the contracts key, as an empty list. The reply that lacks the key
// altogether is spelled out by hand where it is tested.
std::string ready_plan(std::vector<nlohmann::json> contracts) {
  return nlohmann::json{{"status", "ready"}, {"contracts", contracts}}.dump();
}

// Any outcome but an invalid plan gives a fixed text and not a test failure, so a comparison with
// the expected error shows in its message that the reply was accepted or blocked.
std::string outcome_error(const PlannerOutcome& outcome) {
  if (const auto* invalid = std::get_if<InvalidPlan>(&outcome)) return invalid->error;
  return "(not invalid)";
}

// Each case changes one field of a contract that is otherwise accepted, so the error can come from
// that field alone. Path errors quote the path exactly as the planner wrote it, even at 501
// characters.
TEST(ContractRules, RefuseUnsafeOrUnboundedContracts) {
  struct Case {
    nlohmann::json overrides;
    std::string error;
  };
  const Case cases[] = {
      {{{"route", "UI"}}, std::string(kInvalidGoalOrRoute)},
      {{{"goal", "   "}}, std::string(kInvalidGoalOrRoute)},
      {{{"allowed_paths", nlohmann::json::array()}}, std::string(kUnboundedContract)},
      {{{"verification", nlohmann::json::array()}}, std::string(kUnboundedContract)},
      {{{"allowed_paths", {"/etc/passwd"}}}, "Unsafe contract path: /etc/passwd"},
      {{{"allowed_paths", {"a//../b"}}}, "Unsafe contract path: a//../b"},
      {{{"frozen_paths", {"x/.git/config"}}}, "Unsafe contract path: x/.git/config"},
      {{{"allowed_paths", {std::string(501, 'a')}}},
       "Unsafe contract path: " + std::string(501, 'a')},
      {{{"allowed_paths", {"src/[abc"}}}, std::string(kInvalidGlob)},
      {{{"verification", {" "}}}, std::string(kInvalidVerification)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_error(read_planner_result(ready_plan({contract_json(c.overrides)}))), c.error)
        << c.overrides.dump();
  }
  // The near misses of the refused paths: .github and .gitkeep only begin like .git, which is
  // refused as a whole component, and 500 characters is one below the refused 501.
  const auto fine = read_planner_result(ready_plan(
      {contract_json({{"allowed_paths", {".github/x", "src/.gitkeep", std::string(500, 'a')}}})}));
  EXPECT_TRUE(std::holds_alternative<ReadyPlan>(fine)) << outcome_error(fine);
  // The number of contracts is checked at both ends: none, a missing list and five of them give
  // the same error.
  EXPECT_EQ(outcome_error(read_planner_result(ready_plan({}))), kPlanSize);
  EXPECT_EQ(outcome_error(read_planner_result(R"({"status":"ready"})")), kPlanSize);
  EXPECT_EQ(outcome_error(read_planner_result(ready_plan(std::vector(5, contract_json())))),
            kPlanSize);
}

TEST(PlannerReplies, ReadBlockersGapsAndPostEditCommands) {
  // The reply says it is ready, but a contract that names a context gap turns the whole outcome
  // into a blocked plan, with the gaps set out as bullets for the reader.
  const auto gap =
      read_planner_result(ready_plan({contract_json({{"context_gaps", {"the API key owner"}}})}));
  ASSERT_TRUE(std::holds_alternative<BlockedPlan>(gap));
  EXPECT_EQ(std::get<BlockedPlan>(gap).sentence,
            "Missing context\n\nNeeded to continue:\n• the API key owner");

  // The contracts list is empty here, and its presence alone is enough to contradict the blocked
  // status.
  EXPECT_EQ(outcome_error(
                read_planner_result(R"({"status":"blocked","reason":"no source","contracts":[]})")),
            kBlockedWithContracts);
  EXPECT_EQ(outcome_error(read_planner_result(R"({"status":"blocked"})")), kBlockedNeedsReason);
  EXPECT_EQ(outcome_error(read_planner_result(R"({"status":"done"})")), kBadPlannerStatus);
  // rfind with position 0 can match only at the very start, so a result of 0 means the error
  // begins with this text. What follows it is left open.
  EXPECT_EQ(outcome_error(read_planner_result(ready_plan({contract_json({{"reference", "x"}})})))
                .rfind("unknown field `reference`", 0),
            0u);
  // A key that is no plain word is named too, control characters escaped.
  for (const auto& [key, named] :
       {std::pair{"allowed paths", "`allowed paths`"}, std::pair{"route\n", "`route\\n`"}}) {
    SCOPED_TRACE(key);
    // "route\n" is a different key from "route", so the contract keeps its valid route and the
    // extra key is its only defect. The error must show the line break as a backslash and an n.
    nlohmann::json odd = contract_json();
    odd[key] = "x";
    EXPECT_EQ(outcome_error(read_planner_result(ready_plan({odd})))
                  .rfind(std::string("unknown field ") + named + ", expected one of `goal`", 0),
              0u)
        << outcome_error(read_planner_result(ready_plan({odd})));
  }

  // Five commands go in and three come out. The one without {file} is dropped before the limit of
  // three is applied: were the first three taken first, only lint and fmt would be left and tsc
  // would be lost.
  const auto plan = read_planner_result(ready_plan({contract_json(
      {{"post_edit",
        {"lint {file}", "no placeholder", "fmt {file}", "tsc {file}", "more {file}"}}})}));
  ASSERT_TRUE(std::holds_alternative<ReadyPlan>(plan)) << outcome_error(plan);
  EXPECT_EQ(std::get<ReadyPlan>(plan).post_edit.front(),
            (std::vector<std::string>{"lint {file}", "fmt {file}", "tsc {file}"}));
}

TEST(ApplyingPlans, AcceptedPlanGoesToTheCriticOrPanelAndRecordsItsPaths) {
  WorkflowRun run = fresh_run();
  // Two reviewers are what the panel needs here; the flag is checked below next to the critic
  // stage, since the panel sits at that stage and has none of its own.
  run.spec.reviewers = {sample_seat("a", "1"), sample_seat("b", "2")};
  running(run, "p1").status = "completed";
  auto artifact = testing::inventory("h0", {{"src/a.rs", 1}, {"README.md", 2}});
  apply_plan_result(run, ready_plan({contract_json({{"frozen_paths", {"src/keep.rs"}}})}), artifact,
                    minimal_stage_services(), kNow);
  EXPECT_EQ(run.stage, WorkflowStage::critic);
  EXPECT_TRUE(run.panel_pending);
  ASSERT_EQ(run.contracts.size(), 1u);
  // The allowed paths come first and the frozen ones after them, in one list.
  EXPECT_EQ(run.evidence_paths, (std::vector<std::string>{"src", "src/keep.rs"}));
  // The pending paths are the inventory's files in path order, README.md before src/a.rs, although
  // the inventory named them the other way round. They are files, not the patterns of the
  // contract.
  EXPECT_EQ(run.coverage_pending, (std::vector<std::string>{"README.md", "src/a.rs"}));
  ASSERT_EQ(run.evidence.authors.size(), 1u);
  EXPECT_EQ(run.evidence.authors[0].stage, AuthorStage::plan);

  // An inventory without files still leaves coverage pending, as an empty list.
  WorkflowRun bare = fresh_run();
  running(bare, "p1").status = "completed";
  apply_plan_result(bare, ready_plan({contract_json()}), nlohmann::json::object(),
                    minimal_stage_services(), kNow);
  EXPECT_EQ(bare.coverage_pending, std::vector<std::string>{});
}

// One run takes both replies. The first bad reply moves it to the escalation stage and leaves it
// running; the second meets that stage and blocks it. The reason then wraps the contract's own
// error in a sentence.
TEST(ApplyingPlans, InvalidPlansEscalateOnceAndThenBlock) {
  WorkflowRun run = fresh_run();
  running(run, "p1").status = "completed";
  apply_plan_result(run, "not json", {}, minimal_stage_services(), kNow);
  EXPECT_EQ(run.status, WorkflowStatus::running);
  EXPECT_EQ(run.stage, WorkflowStage::escalate);
  EXPECT_EQ(run.reason, std::string(kNeedsSchema));
  // The attempt was completed as a step, but its reply was of no use, so applying it turns the
  // status to failed.
  EXPECT_EQ(run.attempts.back().status, "failed");

  running(run, "e1").status = "completed";
  apply_plan_result(run, ready_plan({contract_json({{"route", "gui"}})}), {},
                    minimal_stage_services(), kNow);
  EXPECT_EQ(run.status, WorkflowStatus::blocked);
  EXPECT_EQ(run.reason,
            "Escalation planner returned an invalid contract: " + std::string(kInvalidGoalOrRoute));
}

TEST(ApplyingPlans, AReplanReplacesOnlyTheActiveContract) {
  WorkflowRun run = fresh_run();
  run.contracts = {contract("first"), contract("second")};
  // post_edit runs parallel to contracts, one list of commands per index. A replan of index 1 must
  // therefore leave both entry 0 of the contracts and entry 0 of the commands alone.
  run.post_edit = {{"a {file}"}, {}};
  run.route = 1;
  run.replanning = true;
  run.critic_risk = "high";
  run.stage = WorkflowStage::escalate;
  running(run, "e1").status = "completed";
  apply_plan_result(run, ready_plan({contract_json({{"goal", "second, again"}})}), {},
                    minimal_stage_services(), kNow);
  ASSERT_EQ(run.contracts.size(), 2u);
  EXPECT_EQ(run.contracts[0].goal, "first");
  EXPECT_EQ(run.contracts[1].goal, "second, again");
  EXPECT_EQ(run.post_edit[0], std::vector<std::string>{"a {file}"});
  // A replacement goes straight to the worker and not back to the critic, and the risk reads
  // "unreviewed" so that the old verdict is not taken for one on the new contract.
  EXPECT_EQ(run.stage, WorkflowStage::worker);
  EXPECT_EQ(run.critic_risk, "unreviewed");
  EXPECT_FALSE(run.replanning);
  // The list has an entry for each of the two contracts, and entry 1 records the escalation that
  // wrote the replacement. after_high keeps the fact that the critic's risk was high, which
  // critic_risk itself no longer shows.
  ASSERT_EQ(run.evidence.authors.size(), 2u);
  EXPECT_EQ(run.evidence.authors[1].stage, AuthorStage::escalate);
  EXPECT_TRUE(run.evidence.authors[1].after_high);

  // A replan may bring one contract only. With two the run blocks at once and does not escalate
  // again, and the reason is the bare rule without the sentence used for a failed escalation.
  WorkflowRun two = run;
  two.replanning = true;
  running(two, "e2").status = "completed";
  apply_plan_result(two, ready_plan({contract_json(), contract_json()}), {},
                    minimal_stage_services(), kNow);
  EXPECT_EQ(two.status, WorkflowStatus::blocked);
  EXPECT_EQ(two.reason, std::string(kReplanOne));
}

TEST(ApplyingPlans, OnlyAnIssueRunMayExpectFailingChecks) {
  WorkflowRun run = fresh_run();
  running(run, "p1").status = "completed";
  apply_plan_result(run, ready_plan({contract_json({{"expect", "fail"}})}), {},
                    minimal_stage_services(), kNow);
  EXPECT_EQ(run.stage, WorkflowStage::escalate);
  EXPECT_EQ(run.reason, std::string(kOnlyIssueMayFail));
  // A refused plan leaves nothing behind: its contract is not stored.
  EXPECT_TRUE(run.contracts.empty());
}

TEST(PlanBounce, SendsANewPlanBackOnceWithItsDefectsAsMarks) {
  WorkflowRun run = fresh_run();
  running(run, "p1").status = "completed";
  run.contracts = {contract()};
  run.stage = WorkflowStage::critic;
  // Scores are printed with two decimals, so 0.7 reads 0.70, and each defect becomes a mark of its
  // own in the order given.
  bounce_contract_from_intake(run, {{"omits_verification", 0.91}, {"untestable", 0.7}}, kNow);
  EXPECT_EQ(run.reason,
            "Intake sent the contract back before the critic: omits_verification (0.91); "
            "untestable (0.70)");
  EXPECT_EQ(run.stage, WorkflowStage::plan);
  ASSERT_EQ(run.marks.size(), 2u);
  EXPECT_EQ(run.marks[0].kind, "contract");
  EXPECT_EQ(run.marks[0].key, "omits_verification");
  EXPECT_EQ(run.marks[1].key, "untestable");

  // The stage is put back to the critic so that only the memory of the first bounce can stop the
  // second. The second call uses the other bounce function, which shows that both share the one
  // allowance, and the run must stay equal in every compared field.
  run.stage = WorkflowStage::critic;
  const WorkflowRun before = run;
  bounce_contract_before_critic(run, {"another"}, "The gate", kNow);
  EXPECT_EQ(run, before);
}

}  // namespace
}  // namespace quorvel::workflow::engine

namespace quorvel::workflow::engine {
namespace {

TEST(ApplyingPlans, AnIssueRunsPlanFollowsTheStagesIssueRules) {
  WorkflowRun run = fresh_run();
  run.issue =
      TriageIssue{"#7", "https://example.invalid/7", "Parser drops the last line", IssueKind::bug};
  running(run, "p1").status = "completed";
  const auto test_contract = contract_json({{"allowed_paths", {"tests/test_parser.py"}},
                                            {"verification", {"pytest tests/test_parser.py"}},
                                            {"expect", "fail"}});
  // The full stage services are used here, not the minimal ones, because binding the failing test
  // to the run is their work. The bound command is the test contract's single verification
  // command.
  apply_plan_result(run, ready_plan({test_contract, contract_json()}), {},
                    workflow_stage_services(), kNow);
  ASSERT_EQ(run.stage, WorkflowStage::critic) << run.reason.value_or("");
  ASSERT_TRUE(run.issue_bound);
  EXPECT_EQ(run.issue_bound->command, "pytest tests/test_parser.py");
  // The later contract freezes the test and runs it.
  EXPECT_TRUE(contains(run.contracts[1].frozen_paths, "tests/test_parser.py"));

  // The same test contract without a later one to make it pass is not a plan for an issue: the run
  // escalates with the shape rule as its reason.
  WorkflowRun alone = fresh_run();
  alone.issue = run.issue;
  running(alone, "p1").status = "completed";
  apply_plan_result(alone, ready_plan({test_contract}), {}, workflow_stage_services(), kNow);
  EXPECT_EQ(alone.stage, WorkflowStage::escalate);
  EXPECT_EQ(alone.reason, std::string(kIssuePlanShape));
}

}  // namespace
}  // namespace quorvel::workflow::engine
