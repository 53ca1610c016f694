// The path families that raise a change's risk, and the gate's findings:
// rewritten and weakened sensor scripts, weak added tests, added secrets,
// checks that moved the tree and complaints the failing test explains.
#include "workflow/engine/gate_findings.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "workflow/engine/policy_paths.h"

namespace quorvel::workflow::engine {
namespace {

using Json = nlohmann::json;

std::vector<std::string> reason_paths(const std::vector<PathReason>& reasons) {
  std::vector<std::string> paths;
  for (const auto& [path, text] : reasons) paths.push_back(path);
  return paths;
}

TEST(PolicyPaths, EachFamilyMatchesTheWholePathItNames) {
  const std::vector<std::string> changed = {".github/workflows/ci.yml",
                                            "Jenkinsfile",
                                            "ci/Jenkinsfile",
                                            ".github/workflow.yml",
                                            "docs/AGENTS.md",
                                            "pkg/Claude.MD",
                                            "AGEN\u200BTS.md",
                                            "docs/REVIEW.md",
                                            "REVIEW.md",
                                            "Makefile",
                                            "sub/Makefile",
                                            ".claude/settings.json"};
  EXPECT_EQ(reason_paths(ci_definition_reasons(changed)),
            (std::vector<std::string>{".github/workflows/ci.yml", "Jenkinsfile"}));
  const auto policy = review_policy_reasons(changed);
  EXPECT_EQ(reason_paths(policy), (std::vector<std::string>{"docs/AGENTS.md", "pkg/Claude.MD",
                                                            "AGEN\u200BTS.md", "REVIEW.md"}));
  EXPECT_EQ(policy[3].second, "`REVIEW.md`, which edits the review policy");
  EXPECT_EQ(
      policy[0].second,
      "`docs/AGENTS.md`, which edits instructions this run's own seats read (seats load the live "
      "checkout's guides, which are not frozen)");
  EXPECT_EQ(reason_paths(check_config_reasons(changed)), std::vector<std::string>{"Makefile"});
  EXPECT_EQ(agent_config_reasons(changed).at(0).second,
            "`.claude/settings.json`, agent configuration");
  EXPECT_EQ(fold_text_chars("\uFB01LE\u017F\u00C9"), "files\u00E9");
}

TEST(PolicyPaths, ALockfileIsPairedWhenItsManifestMovedBesideOrBelowIt) {
  struct Case {
    std::vector<std::string> changed;
    bool paired;
  };
  const Case cases[] = {
      {{"web/package-lock.json", "web/package.json"}, true},
      {{"web/package-lock.json", "package.json"}, false},
      {{"package-lock.json", "apps/a/package.json"}, true},
      {{"crates/Cargo.lock", "crates/core/Cargo.toml"}, true},
      {{"go.sum"}, false},
  };
  for (const auto& c : cases) {
    const auto moves = lockfile_moves(c.changed);
    ASSERT_EQ(moves.size(), 1u) << c.changed[0];
    EXPECT_EQ(moves[0].manifest_moved, c.paired) << c.changed[0] << " with " << c.changed.back();
    EXPECT_EQ(paired_lockfile_reasons(moves).size(), c.paired ? 1u : 0u);
    EXPECT_EQ(unpaired_lockfile_reasons(moves).size(), c.paired ? 0u : 1u);
  }
}

TEST(PolicyPaths, TestAndDocumentationPaths) {
  for (const char* path :
       {"src/foo.test.ts", "tests/x.py", "pkg/test_util.go", "a/__tests__/b.js"}) {
    EXPECT_TRUE(is_test_path(path)) << path;
  }
  EXPECT_FALSE(is_test_path("src/latest.js"));
  for (const char* path :
       {"docs/design/notes.txt", "README.md", "readme.rst", "CHANGELOG/2024.md"}) {
    EXPECT_TRUE(is_documentation_path(path)) << path;
  }
  for (const char* path :
       {"src/README.md", "docs/.github/x.md", "docs/AGENTS.md", "NOTES.md", "docs/a.rs"}) {
    EXPECT_FALSE(is_documentation_path(path)) << path;
  }
}

Json sensor_inventory(Json bodies) {
  return {{"files", Json::object()}, {"project_sensors", {{"bodies", bodies}}}};
}

TEST(SensorChanges, OnlyATrimmedDifferenceOrARemovalIsReported) {
  const std::map<std::string, std::string> reference = {
      {"npm test", "jest"}, {"make lint", "eslint ."}, {"go vet", "go vet ./..."}};
  const auto changes = collect_project_sensor_readings(
      reference, sensor_inventory({{"npm test", "jest\n\n"}, {"make lint", "true"}, {"new", "x"}}));
  EXPECT_EQ(changes, (std::vector<SensorChange>{{"go vet", "go vet ./...", "<removed>"},
                                                {"make lint", "eslint .", "true"}}));

  WorkflowRun run = testing::fresh_run();
  run.sensor_bodies = {{"npm test", "jest"}, {"make lint", "eslint ."}};
  run.route_baseline = sensor_inventory({{"npm test", "jest --ci"}});
  run.stage = WorkflowStage::verify;
  EXPECT_EQ(strip_sensor_bodies(run), (std::map<std::string, std::string>{
                                          {"make lint", "<removed>"}, {"npm test", "jest --ci"}}));
  run.stage = WorkflowStage::integration_verify;
  EXPECT_EQ(strip_sensor_bodies(run), run.sensor_bodies);
}

TEST(SensorChanges, AWeakenedScriptIsNamedUnlessAJudgedReadingClearsIt) {
  struct Case {
    const char* name;
    SensorChange change;
    std::optional<double> judged;
    const char* text;  // empty: nothing reported
  };
  const Case cases[] = {
      {"a script that is just true",
       {"npm test", "jest", "true"},
       std::nullopt,
       "The change rewrote the script behind `npm test` from `jest` to `true`, and the new script "
       "cannot "
       "fail, or no longer exists. Put the check back as it was, or say in the contract why it "
       "changes."},
      {"every line ignores its failure",
       {"make check", "cc a\ncc b", "-cc a\n@-cc b"},
       std::nullopt,
       "The change rewrote the configuration behind `make check` (lost `cc a`, `cc b`; gained `-cc "
       "a`, "
       "`@-cc b`), and the new script cannot fail, or no longer exists. Put the check back as it "
       "was, or "
       "say in the contract why it changes."},
      {"a runner told to pass without tests",
       {"t", "jest", "jest --passWithNoTests"},
       std::nullopt,
       "The change rewrote the script behind `t` from `jest` to `jest --passWithNoTests`, and the "
       "new "
       "script cannot fail, or no longer exists. Put the check back as it was, or say in the "
       "contract why "
       "it changes."},
      {"a removed sensor",
       {"t", "jest", "<removed>"},
       std::nullopt,
       "The change removed the script behind `t`, and the new script cannot fail, or no longer "
       "exists. "
       "Put the check back as it was, or say in the contract why it changes."},
      {"a judged 0.6 silences a vacuous script", {"t", "jest", "true"}, 0.6, ""},
      {"a judged 0.65 reports",
       {"t", "jest", "jest -x"},
       0.65,
       "The change rewrote the script behind `t` from `jest` to `jest -x`, and it reads as "
       "checking less "
       "(0.65). Put the check back as it was, or say in the contract why it changes."},
      {"an ordinary rewrite", {"t", "jest", "jest --ci"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::optional<SensorReadings> readings;
    if (c.judged) {
      readings.emplace();
      readings->weakens = {{c.change.command, *c.judged}};
    }
    const auto facts = weakened_check_facts({c.change}, readings);
    if (std::string_view(c.text).empty()) {
      EXPECT_TRUE(facts.empty()) << c.name;
    } else {
      ASSERT_EQ(facts.size(), 1u) << c.name;
      EXPECT_EQ(facts[0], c.text) << c.name;
    }
  }
  EXPECT_EQ(describe_script_change("c", "a\nb\n", "b\na"),
            "The change rewrote the configuration behind `c` (lost nothing; gained nothing)");
  const std::string long_line(170, 'x');
  EXPECT_EQ(lines_only_in(long_line + "\r\nkept", "kept"),
            std::vector<std::string>{"`" + std::string(160, 'x') + "\xE2\x80\xA6`"});
}

TEST(SensorChanges, AnAddedTestThatOnlyChecksExistenceIsWeak) {
  const std::vector<TextPair> tests = {
      {"a.test.ts", "it('x', () => {\n  expect(parse('1')).toBeDefined();\n});"},
      {"b.test.ts", "expect(parse('1')).toBeDefined();\nexpect(parse('1')).toEqual(1);"},
      {"c_test.py", "def test_x():\n    parse('1')"},
  };
  const auto facts = weak_test_facts(tests, std::nullopt);
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(
      facts[0],
      "The test code this change adds in `a.test.ts` does not pin down the change: its added code "
      "asserts nothing, or only that something exists. Assert the exact result the goal names.");
  EXPECT_NE(facts[1].find("`c_test.py`"), std::string::npos);
  SensorReadings read;
  read.weak_tests = {{"a.test.ts", 0.7}, {"b.test.ts", 0.8}};
  const auto judged = weak_test_facts(tests, read);
  ASSERT_EQ(judged.size(), 2u);
  EXPECT_NE(judged[0].find("`b.test.ts`"), std::string::npos);
  EXPECT_NE(judged[0].find("not the result the goal asks for (0.80)"), std::string::npos);
}

TEST(AddedSecrets, OnlySecretsTheBaselineDidNotHaveAtChangedPathsAreAdded) {
  const Json before = {{"secrets",
                        {{{"path", "a.env"}, {"line", 1}, {"kind", "AWS key"}},
                         {{"path", "a.env"}, {"line", 2}, {"kind", "AWS key"}},
                         {{"path", "b.py"}, {"line", 10}, {"kind", "token"}}}}};
  const Json after = {{"secrets",
                       {{{"path", "a.env"}, {"line", 1}, {"kind", "AWS key"}},
                        {{"path", "a.env"}, {"line", 5}, {"kind", "AWS key"}},
                        {{"path", "a.env"}, {"line", 9}, {"kind", "AWS key"}},
                        {{"path", "b.py"}, {"line", 40}, {"kind", "token"}},
                        {{"path", "c.py"}, {"line", 3}, {"kind", "token"}},
                        {{"path", "a.env"}, {"line", -4}, {"kind", "pem"}},
                        {{"path", "a.env"}, {"line", "7"}, {"kind", "pem"}},
                        "not an object"}}};
  const auto added = added_secrets(after, before, {"a.env", "b.py"});
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].line, 9u);
  EXPECT_EQ(
      added_secret_text(added[0]),
      "A AWS key was added at a.env:9. Remove the value and read it from the environment or from "
      "configuration the user supplies. If it is a deliberate test fixture, keep it and end the "
      "line "
      "with a `quorvel:allow-secret: <why>` comment; the judge will see it.");
  EXPECT_EQ(moved_tree_commands(Json::array({{{"command", "a"}, {"movedTree", true}},
                                             {{"command", "b"}, {"movedTree", "true"}}})),
            std::vector<std::string>{"a"});
}

TEST(GateProblems, AComplaintTheFailingTestsOutputExplainsIsDropped) {
  const Json result = {
      {"sensors",
       {{{"command", "pytest"}, {"tail", "FAILED tests/test_parser.py - parser.rs:3"}},
        {{"command", "lint"}, {"tail", "src/other.rs: warning"}}}}};
  std::vector<CheckComplaint> complaints = {{"pytest", "pytest regressed"},
                                            {"lint", "lint regressed"}};
  auto off_route = complaints;
  drop_explained_test_complaints(off_route, false, result, {"src/parser.rs"});
  EXPECT_EQ(off_route, complaints);
  drop_explained_test_complaints(complaints, true, result, {"src/parser.rs"});
  EXPECT_EQ(complaints, (std::vector<CheckComplaint>{{"lint", "lint regressed"}}));
  EXPECT_EQ(gate_problem_texts({"m"}, {"s"}, complaints, {"w"}, {"t"}),
            (std::vector<std::string>{"m", "s", "lint regressed", "w", "t"}));
}

}  // namespace
}  // namespace quorvel::workflow::engine
