// The check-change state a verification step's change gives the classifier
// (failures that stay, rewritten scripts, surviving mutants on their source
// lines, reproductions) and the per-item reading of its answers.
#include "workflow/runs/check_changes.h"

#include <gtest/gtest.h>

#include "workflow/records/sample_run.h"

namespace quorvel::workflow {
namespace {

// A change to two files; the first hunk is the one of the mutant examples.
constexpr const char* kDiff =
    "diff --git a/src/a.rs b/src/a.rs\n"
    "index 1111111..2222222 100644\n"
    "--- a/src/a.rs\n"
    "+++ b/src/a.rs\n"
    "@@ -10,3 +10,4 @@ fn total()\n"
    " a\n"
    "-b\n"
    "+c\n"
    " d\n"
    "diff --git a/src/b.rs b/src/b.rs\n"
    "--- a/src/b.rs\n"
    "+++ b/src/b.rs\n"
    "@@ -1 +1,3 @@\n"
    " first\n"
    "\n"
    "+    third  \n"
    "diff --git a/src/c.rs b/src/c.rs\n"
    "--- a/src/c.rs\n"
    "+++ b/src/c.rs\n"
    "@@ -1 +x @@\n"
    " one\n";

TEST(CheckChangeState, SurvivorsAreNamedByTheirLineInTheNewFile) {
  const std::string change = "replaced + with -";
  struct Case {
    const char* at;
    std::string expected;
  };
  const Case cases[] = {
      {"src/a.rs:12", change + " on `d`"},  // 10 is a, the removed line takes no number, 11 is c
      {"src/a.rs:10", change + " on `a`"},
      {"src/a.rs:+11", change + " on `c`"},
      {"a.rs:11", change + " on `c`"},    // a path the file's path ends with
      {"src/a.rs:13", change},            // past the hunk: the next file's header is no line
      {"src/b.rs:2", change + " on ``"},  // an empty line counts
      {"src/b.rs:3", change + " on `third`"},
      {"src/c.rs:1", change},  // an unreadable hunk header ends the walk
      {"src/a.rs", change},
      {"src/a.rs:1x", change},
      {"src/z.rs:1", change},
  };
  for (const auto& c : cases) {
    CheckChangeState state;
    state.survivors = {{c.at, change}};
    annotate_check_change_state(state, kDiff, {});
    ASSERT_EQ(state.survivors.size(), 1u);
    EXPECT_EQ(state.survivors[0].change, c.expected) << c.at;
    EXPECT_EQ(state.survivors[0].at, c.at);
  }
}

TEST(CheckChangeState, AnnotationAddsTheTestsAndARedactedClippedDiff) {
  CheckChangeState state;
  const std::string key = "sk-ant-A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6";
  const std::string diff = "+++ b/x.env\n+KEY=" + key + "\n" + std::string(7'000, 'x');
  annotate_check_change_state(state, diff, {{"src/a.test.ts", "expect(a).toBe(1)\n"}});
  ASSERT_EQ(state.tests.size(), 1u);
  EXPECT_EQ(state.tests[0].file, "src/a.test.ts");
  EXPECT_EQ(state.tests[0].added, "expect(a).toBe(1)\n");
  EXPECT_EQ(state.diff.size(), kStateDiffChars);
  EXPECT_EQ(state.diff.find("sk-ant-"), std::string::npos);
  EXPECT_NE(state.diff.find("[REDACTED:"), std::string::npos);
}

TEST(CheckChangeState, AFailureCountsOnlyWhenItFailedBeforeAndAgainOnTheRerun) {
  const std::vector<AnyJson> baseline = {
      {{"command", "npm test"}, {"exit", 1}, {"tail", "1 failed"}},
      {{"command", "lint"}, {"exit", 0}}};
  struct Case {
    const char* name;
    AnyJson rerun;  // null: no "rerunExit"
    std::vector<std::string> sensors;
    bool entry;
  };
  const std::vector<std::string> sensors = {"gone", "lint", "npm test"};
  const Case cases[] = {
      {"fails again", 1, sensors, true},
      {"passes on the rerun", 0, sensors, false},
      {"command missing on the rerun", 127, sensors, false},
      {"no rerun", nullptr, sensors, false},
      {"rerun as text", "1", sensors, false},
      {"no sensor commands", 1, {}, false},
  };
  for (const auto& c : cases) {
    AnyJson failing = {{"command", "npm test"}, {"exit", 1}, {"tail", "2 failed"}};
    if (!c.rerun.is_null()) failing["rerunExit"] = c.rerun;
    // "lint" fails now, but passed before: not a failure that stayed.
    const AnyJson after =
        AnyJson::array({{{"command", "lint"}, {"exit", 1}, {"rerunExit", 1}}, failing});
    const auto state =
        build_check_change_state(c.sensors, baseline, after, AnyJson::array(), {}, AnyJson());
    if (!c.entry) {
      EXPECT_TRUE(state.checks.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(state.checks.size(), 1u) << c.name;
    EXPECT_EQ(state.checks[0].command, "npm test");
    EXPECT_EQ(state.checks[0].before, "1 failed");
    EXPECT_EQ(state.checks[0].after, "2 failed");
  }
  EXPECT_TRUE(nothing_to_judge(
      build_check_change_state(sensors, {}, AnyJson::array(), nullptr, {}, nullptr)));
}

TEST(CheckChangeState, ScriptsAndAtMostTwelveSurvivorsInOrder) {
  std::string seven;
  for (int i = 1; i <= 7; ++i)
    seven += "MISSED src/a.rs:" + std::to_string(i) + ": replace " + std::to_string(i) + "\n";
  const AnyJson advisory = AnyJson::array({"not a record",
                                           {{"command", "cargo mutants"}},
                                           {{"command", "cargo mutants"}, {"tail", seven}},
                                           {{"command", "cargo mutants"}, {"tail", seven}}});
  const AnyJson inspection = {
      {"project_sensors", {{"bodies", {{"npm test", "jest --passWithNoTests"}}}}}};
  const auto state = build_check_change_state(
      {}, {}, nullptr, advisory, {{"npm test", "jest"}, {"npm run lint", "eslint ."}}, inspection);
  ASSERT_EQ(state.survivors.size(), kMaxStateSurvivors);
  EXPECT_EQ(state.survivors[0].at, "src/a.rs:1");
  EXPECT_EQ(state.survivors[7].at, "src/a.rs:1");  // the second record's first
  EXPECT_EQ(state.survivors[11].change, "replace 5");
  ASSERT_EQ(state.scripts.size(), 2u);
  EXPECT_EQ(state.scripts[0].command, "npm run lint");
  EXPECT_EQ(state.scripts[0].after, "<removed>");
  EXPECT_EQ(state.scripts[1].command, "npm test");
  EXPECT_EQ(state.scripts[1].before, "jest");
  EXPECT_EQ(state.scripts[1].after, "jest --passWithNoTests");
}

TEST(CheckChangeState, ReproductionsOnlyAtAnIssuesFailingTestContract) {
  WorkflowRun run = sample_run("r1", "s1", "/w");
  run.contracts.resize(1);
  const AnyJson result = {
      {"verification",
       AnyJson::array({{{"command", "pytest t"}, {"exit", 1}, {"tail", "ImportError"}},
                       {{"command", "ok"}, {"exit", 0}},
                       {{"command", "denied"}, {"exit", 126}},
                       {{"command", "slow"}, {"exit", 1}, {"timedOut", true}}})}};
  run.contracts[0].expect = Expect::fail;
  EXPECT_TRUE(reproduction_checks(run, result).empty());  // no issue
  run.issue = TriageIssue{};
  const auto repros = reproduction_checks(run, result);
  ASSERT_EQ(repros.size(), 1u);
  EXPECT_EQ(repros[0].command, "pytest t");
  EXPECT_EQ(repros[0].output, "ImportError");
  run.contracts[0].expect = Expect::pass;
  EXPECT_TRUE(reproduction_checks(run, result).empty());
}

TEST(CheckChangeAnswers, EachItemIsReadAtItsOwnIdentifier) {
  CheckChangeState state;
  state.checks = {{"npm test", "a", "b"}, {"cargo test", "a", "b"}, {"npm test", "c", "d"}};
  state.scripts = {{"lint", "eslint .", "true"}};
  state.survivors = {{"src/a.rs:1", "m0"}, {"src/a.rs:2", "m1"}};
  state.tests = {{"t.test.ts", "expect(1)"}};
  state.repros = {{"pytest t", "ImportError"}};
  struct Case {
    const char* name;
    AnyJson answers;
    SensorReadings expected;
  };
  const Case cases[] = {
      {"a number and a text",
       {{"new_failure_0", {{"noul", 0.8}}}, {"weakens_0", {{"noul", "high"}}}},
       {.new_failure = {{"npm test", 0.8}}}},
      {"the later item of one key stands",
       {{"new_failure_0", {{"noul", 0.8}}},
        {"new_failure_1", {{"noul", 0.1}}},
        {"new_failure_2", {{"noul", 0.3}}}},
       {.new_failure = {{"cargo test", 0.1}, {"npm test", 0.3}}}},
      {"survivors keep the list's order",
       {{"survivor_1", {{"noul", 0.2}}}, {"survivor_0", {{"noul", 1}}}},
       {.survivors = {{{"src/a.rs:1", "m0"}, 1.0}, {{"src/a.rs:2", "m1"}, 0.2}}}},
      {"tests, reproductions and scripts",
       {{"weak_test_0", {{"noul", 0.9}}},
        {"wrong_reason_0", {{"noul", 0.4}}},
        {"weakens_0", {{"noul", 0.6}}}},
       {.weakens = {{"lint", 0.6}},
        .weak_tests = {{"t.test.ts", 0.9}},
        .wrong_reason = {{"pytest t", 0.4}}}},
      {"unusable answers",
       {{"new_failure_0", 0.8},
        {"weak_test_0", {{"noul", nullptr}}},
        {"weak_test_1", {{"noul", 0.5}}},
        {"survivor_0", {{"yes", 0.5}}}},
       {}},
      {"no answers object", nullptr, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_check_change_answers(state, c.answers), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::workflow
