// The gate receipt of a verified change: its risk tier and the rules that
// set it, check lines against their baselines, the caps on lines, facts and
// reasons; and a verify step that reads secrets, rewritten sensors and weak
// tests into the gate, the report and the marks.
#include "workflow/engine/gate_receipt.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "workflow/engine/stage_services.h"
#include "workflow/engine/verify_results.h"

namespace quorvel::workflow::engine {
namespace {

using Json = nlohmann::json;
using testing::kNow;

Json files_of(const std::vector<std::string>& paths, int value) {
  Json files = Json::object();
  for (const auto& path : paths) files[path] = value;
  return files;
}

WorkflowRun verify_run() {
  WorkflowRun run = testing::fresh_run();
  run.contracts = {testing::contract("goal", {"make test"})};
  run.stage = WorkflowStage::verify;
  run.route_baseline = testing::inventory("h0", files_of({"keep"}, 1));
  testing::running(run, "v1", "h1");
  return run;
}

GateInputs inputs_changing(const std::vector<std::string>& paths,
                           GateOutcome outcome = GateOutcome::passed) {
  GateInputs inputs;
  inputs.commands = {"make test"};
  inputs.results = Json::array({{{"command", "make test"}, {"exit", 0}}});
  Json files = files_of({"keep"}, 1);
  for (const auto& path : paths) files[path] = 2;
  inputs.final_inventory = testing::inventory("h1", files);
  inputs.outcome = outcome;
  return inputs;
}

std::vector<std::string> rules(const GateReceipt& receipt) {
  std::vector<std::string> out;
  for (const auto& reason : receipt.tier_reasons) out.push_back(reason.rule);
  return out;
}

TEST(GateReceipt, TheTierFollowsTheChangedPathsAndThePolicy) {
  ReviewPolicy policy;
  policy.sensitive = {"src/auth"};
  policy.skip = {"src/auth/generated.rs", ".github/workflows/gen.yml", "vendor"};
  policy.low = {"assets"};
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    bool solo;
    Tier tier;
    std::vector<std::string> rules;
  };
  const Case cases[] = {
      {"nothing changed, even solo", {}, true, Tier::low, {"L2"}},
      {"only skipped paths", {"vendor/a.js", "vendor/b.js"}, false, Tier::low, {"L2"}},
      {"documentation only", {"docs/guide.md", "README.md"}, false, Tier::low, {"L1"}},
      {"a path the policy calls low", {"assets/logo.svg", "docs/x.md"}, false, Tier::low, {"L1"}},
      {"a README below the root", {"src/README.md"}, false, Tier::medium, {}},
      {"a sensitive path", {"src/auth/login.rs"}, false, Tier::high, {"H1"}},
      {"a skipped sensitive path", {"src/auth/generated.rs"}, false, Tier::low, {"L2"}},
      {"a skipped CI definition", {".github/workflows/gen.yml"}, false, Tier::high, {"H2"}},
      {"a lockfile alone", {"Cargo.lock", "src/a.rs"}, false, Tier::high, {"H8"}},
      {"medium with its M reasons",
       {"package.json", "package-lock.json", ".cursor/rules"},
       false,
       Tier::medium,
       {"M1", "M2", "M3"}},
      {"a solo change", {"src/a.rs"}, true, Tier::medium, {"M5"}},
  };
  for (const auto& c : cases) {
    WorkflowRun run = verify_run();
    run.evidence.review = policy;
    run.solo = c.solo;
    const auto receipt = build_gate_receipt(run, inputs_changing(c.paths), kNow);
    EXPECT_EQ(receipt.tier, c.tier) << c.name;
    EXPECT_EQ(rules(receipt), c.rules) << c.name;
  }
  WorkflowRun run = verify_run();
  run.evidence.review = policy;
  auto receipt = build_gate_receipt(run, inputs_changing({"vendor/a.js", "vendor/b.js"}), kNow);
  EXPECT_EQ(receipt.tier_reasons[0].text, "the run changed no files outside REVIEW.md's skip list");
  EXPECT_EQ(receipt.skipped_by_review, 2u);
  EXPECT_EQ(receipt.changed_total, 2u);
  receipt = build_gate_receipt(run, inputs_changing({}), kNow);
  EXPECT_EQ(receipt.tier_reasons[0].text, "the run changed no files");
  receipt = build_gate_receipt(run, inputs_changing({"src/auth/login.rs"}), kNow);
  EXPECT_EQ(receipt.tier_reasons[0].path, "src/auth/login.rs");
  EXPECT_EQ(receipt.tier_reasons[0].text,
            "`src/auth/login.rs`, which REVIEW.md marks sensitive (`src/auth`)");
}

TEST(GateReceipt, ReasonsComeInRuleGroupsAndStopAtTwelve) {
  WorkflowRun run = verify_run();
  const auto receipt =
      build_gate_receipt(run,
                         inputs_changing({".github/workflows/a.yml", ".github/workflows/b.yml",
                                          ".github/workflows/c.yml", ".github/workflows/d.yml",
                                          ".github/workflows/e.yml", "AGENTS.md", "a/AGENTS.md",
                                          "b/AGENTS.md", "c/AGENTS.md", "CODEOWNERS",
                                          "Gemfile.lock", "go.sum", "x/uv.lock", "y/yarn.lock"}),
                         kNow);
  EXPECT_EQ(rules(receipt), (std::vector<std::string>{"H2", "H2", "H2", "H2", "H3", "H3", "H3",
                                                      "H3", "H8", "H8", "H8", "H8"}));
  EXPECT_EQ(receipt.tier_reasons[3].text, "2 more paths read the same way");
  EXPECT_FALSE(receipt.tier_reasons[3].path);
}

TEST(GateReceipt, ContractLinesReadTheirBaselineAndProjectLinesTheirReport) {
  WorkflowRun run = verify_run();
  run.contracts[0].verification = {"a", "b", "c", "d", "e"};
  run.baseline_checks = {{{"command", "a"}, {"exit", 0}},
                         {{"command", "b"}, {"exit", 1}},
                         {{"command", "c"}, {"exit", "zero"}}};
  run.sensor_baseline = {{{"command", "lint"}, {"exit", 1}}};
  GateInputs inputs = inputs_changing({"src/a.rs"});
  inputs.commands = {"a", "b", "c", "d", "e"};
  inputs.results = Json::array({{{"command", "a"}, {"exit", 0}, {"durationMs", 12}},
                                {{"command", "b"}, {"exit", 0}},
                                {{"command", "c"}, {"exit", 0}},
                                {{"command", "d"}, {"exit", 127}}});
  inputs.sensor_report = {{{"command", "lint"}, {"verdict", "still_failing"}, {"by", "counts"}},
                          {{"command", "fmt"}, {"verdict", "odd"}},
                          {{"verdict", "passing"}}};
  inputs.step_sensors = Json::array({{{"command", "lint"}, {"exit", 1}}});
  inputs.step_advisory = Json::array({{{"command", "mutants"}, {"exit", 0}}});
  inputs.advisory_report = {{{"command", "mutants"}, {"survivors", Json::array({1, 2})}}};
  const auto receipt = build_gate_receipt(run, inputs, kNow);
  ASSERT_EQ(receipt.checks.size(), 8u);
  const std::vector<CheckOutcome> verdicts = {
      CheckOutcome::passing,      CheckOutcome::fixed,   CheckOutcome::passed,
      CheckOutcome::inconclusive, CheckOutcome::not_run, CheckOutcome::pre_existing,
      CheckOutcome::inconclusive, CheckOutcome::advisory};
  for (std::size_t k = 0; k < verdicts.size(); ++k)
    EXPECT_EQ(receipt.checks[k].verdict, verdicts[k]) << k;
  EXPECT_EQ(receipt.checks[0].before, 0);
  EXPECT_EQ(receipt.checks[0].duration_ms, 12u);
  EXPECT_FALSE(receipt.checks[2].before);
  EXPECT_EQ(receipt.checks[3].exit, 127);
  EXPECT_EQ(receipt.checks[5].before, 1);
  EXPECT_EQ(receipt.checks[5].by, DecidedBy::counts);
  EXPECT_EQ(receipt.checks[6].by, DecidedBy::exit);
  EXPECT_EQ(receipt.checks[7].survivors, 2u);
  EXPECT_EQ(receipt.scope, GateScope::run);
  EXPECT_EQ(receipt.attempt_id, "v1");
  EXPECT_EQ(receipt.base_head, "abc");
  EXPECT_EQ(receipt.tree, "h1");
}

TEST(GateReceipt, AnIntegrationGateTakesItsBaselineFromTheEarliestRoute) {
  WorkflowRun run = verify_run();
  run.contracts.push_back(testing::contract("second", {"make test"}));
  run.contracts.push_back(testing::contract("third", {"make test"}));
  run.stage = WorkflowStage::integration_verify;
  run.baseline = run.route_baseline;
  for (const std::uint64_t route : {2, 0}) {
    GateReceipt earlier;
    earlier.stage = WorkflowStage::verify;
    earlier.route = route;
    CheckLine line;
    line.command = "make test";
    line.before = static_cast<std::int64_t>(route) + 1;
    earlier.checks = {line};
    run.evidence.gates.push_back(earlier);
  }
  GateInputs inputs = inputs_changing({"src/a.rs"});
  inputs.stage = WorkflowStage::integration_verify;
  const auto receipt = build_gate_receipt(run, inputs, kNow);
  ASSERT_EQ(receipt.checks.size(), 1u);
  EXPECT_EQ(receipt.checks[0].before, 1);
  EXPECT_EQ(receipt.checks[0].before_from, "route 1's untouched tree");
  EXPECT_EQ(receipt.checks[0].verdict, CheckOutcome::fixed);
  EXPECT_EQ(receipt.scope, GateScope::run);
}

TEST(GateReceipt, TheCapsKeepTheWorstLinesAndFacts) {
  WorkflowRun run = verify_run();
  GateInputs inputs = inputs_changing({"src/a.rs"});
  inputs.commands.clear();
  inputs.results = Json::array();
  for (int k = 0; k < 31; ++k) {
    inputs.commands.push_back("pass" + std::to_string(k));
    inputs.results.push_back({{"command", inputs.commands.back()}, {"exit", 0}});
  }
  inputs.commands.push_back("broken");
  inputs.results.push_back({{"command", "broken"}, {"exit", 1}});
  for (int k = 0; k < 20; ++k)
    inputs.scope_facts.push_back("Outside allowed paths: p" + std::to_string(k));
  inputs.secret_facts = {"A token was added at a:1. Remove the value."};
  auto receipt = build_gate_receipt(run, inputs, kNow);
  ASSERT_EQ(receipt.checks.size(), 30u);
  EXPECT_EQ(receipt.checks.back().command, "broken");
  EXPECT_EQ(receipt.checks[28].command, "pass28");
  EXPECT_EQ(receipt.checks_cut,
            (std::vector<CheckOutcome>{CheckOutcome::passed, CheckOutcome::passed}));
  ASSERT_EQ(receipt.facts.size(), 20u);
  EXPECT_EQ(receipt.facts_cut, 1u);
  EXPECT_EQ(receipt.facts[19].kind, FactKind::secret);
  EXPECT_EQ(receipt.facts[19].text, "A token was added at a:1");
  EXPECT_EQ(receipt.facts[18].text, "Outside allowed paths: p18");

  inputs.commands.resize(30);
  inputs.results = Json::array();
  for (const auto& command : inputs.commands)
    inputs.results.push_back({{"command", command}, {"exit", 0}});
  inputs.step_advisory = Json::array();
  for (int k = 0; k < 5; ++k)
    inputs.step_advisory.push_back({{"command", "mut" + std::to_string(k)}});
  receipt = build_gate_receipt(run, inputs, kNow);
  EXPECT_EQ(receipt.checks.size(), 30u);
  EXPECT_EQ(receipt.checks.back().kind, CheckKind::contract);
  EXPECT_TRUE(receipt.checks_cut.empty());
}

TEST(GateReceipt, RewrittenChecksFailedGatesAndReplansRaiseTheTier) {
  WorkflowRun run = verify_run();
  GateInputs inputs = inputs_changing({"package.json", "src/a.rs"});
  inputs.rewritten_checks = {{"npm test", "jest", "true"}};
  auto receipt = build_gate_receipt(run, inputs, kNow);
  EXPECT_EQ(rules(receipt), std::vector<std::string>{"H4"});
  EXPECT_EQ(
      receipt.tier_reasons[0].text,
      "The change rewrote the script behind `npm test`, a frozen check that judges this change");

  // A failed gate whose only bad lines are classifier regressions adds no H7.
  inputs = inputs_changing({"src/a.rs"}, GateOutcome::failed);
  inputs.sensor_report = {{{"command", "lint"}, {"verdict", "regressed"}, {"by", "classifier"}}};
  EXPECT_EQ(build_gate_receipt(run, inputs, kNow).tier, Tier::medium);
  inputs.results = Json::array({{{"command", "make test"}, {"exit", 2}}});
  inputs.secret_facts = {"A key was added at a:1. Remove it."};
  receipt = build_gate_receipt(run, inputs, kNow);
  ASSERT_EQ(rules(receipt), std::vector<std::string>{"H7"});
  EXPECT_EQ(receipt.tier_reasons[0].text,
            "a gate that failed: 1 failing, 0 regressed, 1 key(s) added");

  // A replan after a high-risk plan, then an ordinary replan.
  run.evidence.authors = {Author{AuthorStage::escalate, true}};
  EXPECT_EQ(rules(build_gate_receipt(run, inputs_changing({"src/a.rs"}), kNow)),
            std::vector<std::string>{"H5"});
  run.evidence.authors.clear();
  WorkflowAttempt plan;
  plan.stage = WorkflowStage::plan;
  plan.status = "completed";
  WorkflowAttempt escalate = plan;
  escalate.stage = WorkflowStage::escalate;
  run.attempts.insert(run.attempts.begin(), {plan, escalate});
  receipt = build_gate_receipt(run, inputs_changing({"src/a.rs"}), kNow);
  EXPECT_EQ(receipt.reviewed, Reviewed::replan);
  EXPECT_EQ(rules(receipt), std::vector<std::string>{"M4"});
  run.critic_risk = "unreviewed";
  EXPECT_EQ(build_gate_receipt(run, inputs_changing({"src/a.rs"}), kNow).reviewed,
            Reviewed::replan_after_high);
}

TEST(GateReceipt, ChangedPathsAreCountedByKindAndSourceWithoutTestsIsNoted) {
  WorkflowRun run = verify_run();
  run.route_baseline = testing::inventory("h0", files_of({"gone.rs", "kept.rs"}, 1));
  GateInputs inputs;
  inputs.final_inventory =
      testing::inventory("h1", {{"kept.rs", 2}, {"new.rs", 1}, {"gone.rs", nullptr}});
  auto receipt = build_gate_receipt(run, inputs, kNow);
  ASSERT_EQ(receipt.changed.size(), 3u);
  EXPECT_EQ(receipt.changed[0], (ChangedPath{"gone.rs", PathChange::deleted}));
  EXPECT_EQ(receipt.changed[1], (ChangedPath{"kept.rs", PathChange::modified}));
  EXPECT_EQ(receipt.changed[2], (ChangedPath{"new.rs", PathChange::added}));
  EXPECT_EQ(receipt.added_total, 1u);
  EXPECT_EQ(receipt.deleted_total, 1u);
  EXPECT_TRUE(receipt.source_without_tests);
  inputs.final_inventory["files"]["tests/new_test.rs"] = 1;
  EXPECT_FALSE(build_gate_receipt(run, inputs, kNow).source_without_tests);
}

TEST(VerifyGate, AnAddedSecretAndARewrittenSensorFailTheGateWithTheirMarks) {
  WorkflowRun run = verify_run();
  run.sensors = {"npm test"};
  run.sensor_bodies = {{"npm test", "jest"}};
  run.sensor_baseline = {{{"command", "npm test"}, {"exit", 0}}};
  run.project_checks = true;
  run.tests_added = {{"src/a.test.ts", "expect(x).toBeDefined()"}};
  run.route_baseline["project_sensors"] = {{"bodies", {{"npm test", "jest"}}}};
  Json after = testing::inventory("h1", {{"keep", 1}, {"src/conf.rs", 2}});
  after["project_sensors"] = {{"bodies", {{"npm test", "true"}}}};
  after["secrets"] = {{{"path", "src/conf.rs"}, {"line", 4}, {"kind", "token"}}};
  const Json result = {{"verification", {{{"command", "make test"}, {"exit", 0}}}},
                       {"sensors", {{{"command", "npm test"}, {"exit", 0}}}}};
  ASSERT_TRUE(apply_verify_result(run, result, after, workflow_stage_services(), kNow));
  EXPECT_EQ(run.stage, WorkflowStage::worker);
  EXPECT_TRUE(run.tests_added.empty());
  const auto& gate = run.evidence.gates.back();
  EXPECT_EQ(gate.outcome, GateOutcome::failed);
  EXPECT_EQ(gate.tier, Tier::high);
  std::vector<FactKind> kinds;
  for (const auto& fact : gate.facts) kinds.push_back(fact.kind);
  EXPECT_EQ(kinds, (std::vector<FactKind>{FactKind::secret, FactKind::rewritten_check,
                                          FactKind::weakened_script, FactKind::weak_test}));
  EXPECT_EQ(rules(gate), (std::vector<std::string>{"H4", "H7"}));
  EXPECT_EQ(run.sensor_report.size(), 1u);
  const auto report = run.attempts.back().result.value_or("");
  EXPECT_NE(report.find("- A token was added at src/conf.rs:4."), std::string::npos);
  EXPECT_NE(report.find("- The change rewrote the script behind `npm test` from `jest` to `true`"),
            std::string::npos);
  bool secret_mark = false;
  for (const auto& mark : run.marks)
    secret_mark |= mark.kind == "secret" && mark.key == "src/conf.rs";
  EXPECT_TRUE(secret_mark);
}

TEST(VerifyGate, APassedGateRecordsWhatPassed) {
  WorkflowRun run = verify_run();
  run.baseline = run.route_baseline;
  const Json after = testing::inventory("h1", {{"keep", 1}, {"src/a.rs", 1}});
  ASSERT_TRUE(apply_verify_result(run,
                                  {{"verification", {{{"command", "make test"}, {"exit", 0}}}}},
                                  after, workflow_stage_services(), kNow));
  EXPECT_EQ(run.stage, WorkflowStage::judge);
  EXPECT_EQ(run.verified_files["attempt"], "v1");
  EXPECT_EQ(run.evidence.gates.back().tier, Tier::medium);
}

}  // namespace
}  // namespace quorvel::workflow::engine
