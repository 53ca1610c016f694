// A plan's screen (named checks, checks that cannot fail, judged findings)
// and the rules of a run started from an issue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workflow/stages/issue_plan.h"
#include "workflow/stages/plan_screening.h"

namespace quorvel::workflow::stages {
namespace {

using Json = nlohmann::json;

Contract contract_with(std::vector<std::string> verification,
                       std::vector<std::string> allowed = {"src/"}) {
  Contract contract;
  contract.goal = "g";
  contract.route = "logic";
  contract.allowed_paths = std::move(allowed);
  contract.verification = std::move(verification);
  return contract;
}

TEST(ScreenPlanChecks, NamedChecksTheUserAskedFor) {
  struct Case {
    const char* name;
    std::string goal;
    std::vector<std::string> verification;
    std::vector<std::string> findings;
  };
  const std::vector<Case> cases{
      {"contained in verification", "make `cargo test` pass", {"cargo test --workspace"}, {}},
      {"declined", "please don't run `npm run lint`", {"cargo test"}, {}},
      {"not declined",
       "then run `npm run lint`",
       {"cargo test"},
       {"the user named `npm run lint` and no verification command runs it"}},
      {"declined too far back",
       "don't " + std::string(40, 'x') + " `npm run lint`",
       {"x"},
       {"the user named `npm run lint` and no verification command runs it"}},
      {"not at the window's end",
       std::string(40, 'x') + "not`npm test`",
       {"x"},
       {"the user named `npm test` and no verification command runs it"}},
      {"not named checks", "`cargo` `cargo build` `ls test`", {"x"}, {}},
      {"collapsed and suffixed",
       "run `npm   run  test:unit`",
       {"x"},
       {"the user named `npm run test:unit` and no verification command runs it"}},
      {"unclosed backtick",
       "run `python3 -m pytest -k parser",
       {"x"},
       {"the user named `python3 -m pytest -k parser` and no verification command runs it"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(screen_plan_checks(c.goal, {}, {contract_with(c.verification)}), c.findings)
        << c.name;
  }
  EXPECT_EQ(
      screen_plan_checks("run `go test ./...`", {"also `go test ./...`"}, {contract_with({"x"})})
          .size(),
      1u);
}

TEST(ScreenPlanChecks, VerificationThatCannotFail) {
  const auto findings =
      screen_plan_checks("", {},
                         {contract_with({"true", "echo done"}),
                          contract_with({"make test", "npm test || true"}), contract_with({})});
  EXPECT_EQ(findings,
            (std::vector<std::string>{
                "contract 1 has no verification command that can fail (`true`, `echo done`)",
                "contract 2: `npm test || true` cannot fail as written"}));
  for (const char* yes :
       {"true", " exit 0 ", ":", "echo ok", "printf '%s' x", "make || :", "x; exit 0"}) {
    EXPECT_TRUE(is_vacuous_check(yes)) << yes;
  }
  for (const char* no :
       {"echo ok > out", "echo a; make", "exit  0", "make test", "false || true2"}) {
    EXPECT_FALSE(is_vacuous_check(no)) << no;
  }
}

TEST(ScreenAnswerFindings, AtTheBarInCatalogueOrder) {
  const Json reply =
      Json::parse(R"({"answers":{"untestable":{"noul":0.7},"omits_verification":{"noul":0.9},
      "scope_cannot_satisfy":{"noul":0.69},"contradicts_constraint":{"noul":"high"}}})");
  const auto findings = screen_answer_findings(reply);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].id, "omits_verification");
  EXPECT_EQ(findings[1].reason, "no verification command can fail if the change is wrong");
  EXPECT_TRUE(screen_answer_findings(Json::object()).empty());
}

TEST(IssuePlan, TestPathNaming) {
  for (const char* yes :
       {"tests/parser.rs", "src/__tests__/view.tsx", "pkg/foo_test.go", "app/models/user.spec.ts",
        "test_api.py", "src/FooTest.java", "web/LoginSpec.scala", "e2e/flow.ts", "src/Test.java"}) {
    EXPECT_TRUE(is_issue_test_path(yes)) << yes;
  }
  for (const char* no : {"tests/", "tests/*.rs", "./tests/a.rs", ".github/x.test.js",
                         "src/testdata", "src/Tst.java", "src/MyTest2.java", "a//tests/x.rs", ""}) {
    EXPECT_FALSE(is_issue_test_path(no)) << no;
  }
}

WorkflowRun issue_run() {
  WorkflowRun run;
  run.issue = TriageIssue{};
  Contract test = contract_with({"cargo test parser"}, {"tests/parser.rs"});
  test.expect = Expect::fail;
  Contract fix = contract_with({"cargo build"});
  fix.frozen_paths = {"tests/parser.rs"};
  run.contracts = {test, fix};
  return run;
}

TEST(IssuePlan, FreezesTheTestAndRunsItLastOnce) {
  int validated = 0;
  const PlanValidator validator = [&](const std::vector<Contract>&) {
    ++validated;
    return ok();
  };
  WorkflowRun run = issue_run();
  ASSERT_TRUE(validate_issue_plan(run, validator));
  ASSERT_TRUE(validate_issue_plan(run, validator));
  EXPECT_EQ(validated, 2);
  // Validated twice: still one frozen entry; the command was added once.
  // (The fixture's own freeze is the bound's path, so undoing the bound
  // removes it and the pass adds it back once.)
  EXPECT_EQ(run.contracts[1].frozen_paths, std::vector<std::string>{"tests/parser.rs"});
  EXPECT_EQ(run.contracts[1].verification,
            (std::vector<std::string>{"cargo build", "cargo test parser"}));
  ASSERT_TRUE(run.issue_bound);
  EXPECT_EQ(run.issue_bound->command, "cargo test parser");
  EXPECT_EQ(run.issue_bound->paths, std::vector<std::string>{"tests/parser.rs"});

  const PlanValidator refuse = [](const std::vector<Contract>&) -> Result<void> {
    return fail("Invalid contract goal or route");
  };
  WorkflowRun refused = issue_run();
  auto error = validate_issue_plan(refused, refuse);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().text(), "Invalid contract goal or route");
  EXPECT_TRUE(refused.issue_bound);
}

TEST(IssuePlan, Refusals) {
  const PlanValidator never = [](const std::vector<Contract>&) -> Result<void> {
    ADD_FAILURE() << "validated";
    return ok();
  };
  struct Case {
    std::function<void(WorkflowRun&)> change;
    std::string error;
  };
  const std::vector<Case> cases{
      {[](WorkflowRun& run) { run.contracts.clear(); }, "An issue's plan needs a contract"},
      {[](WorkflowRun& run) { run.contracts[0].expect = Expect::pass; },
       "An issue's first contract must only write the failing test, with \"expect\": \"fail\""},
      {[](WorkflowRun& run) { run.contracts.pop_back(); },
       "An issue's plan needs the failing test's contract and at least one contract that makes it "
       "pass"},
      {[](WorkflowRun& run) { run.contracts[1].expect = Expect::fail; },
       "Only the first contract of an issue's plan may expect its checks to fail"},
      {[](WorkflowRun& run) { run.contracts[0].verification.push_back("x"); },
       "The failing test's contract runs exactly one verification command, the one that runs the "
       "test; it has 2"},
      {[](WorkflowRun& run) { run.contracts[0].allowed_paths = {"tests/"}; },
       "The failing test's contract must name each test file exactly, under the repository's test "
       "naming, with no "
       "glob, directory or hidden path: tests/"},
      {[](WorkflowRun& run) { run.issue.reset(); },
       "Only a run started from an issue may plan a contract whose checks must fail"},
  };
  for (const Case& c : cases) {
    WorkflowRun run = issue_run();
    c.change(run);
    auto result = validate_issue_plan(run, never);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().text(), c.error);
  }
  WorkflowRun plain;
  plain.contracts = {contract_with({"make"})};
  EXPECT_TRUE(validate_issue_plan(plain, never));
}

}  // namespace
}  // namespace quorvel::workflow::stages
