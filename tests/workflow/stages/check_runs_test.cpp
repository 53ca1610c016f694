// Project checks before and after a change: trusted exit statuses, receipt
// rows, the redacted tails, and the verdict of every baseline and rerun case.
#include "workflow/stages/check_runs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "workflow/stages/check_outcomes.h"
#include "workflow/stages/command_reports.h"

namespace quorvel::workflow::stages {
namespace {

using Json = nlohmann::json;

// Checks how raw command records become verdicts on a change. An exit status is first read or
// refused, then stored in a receipt row, and classify_check_outcomes pairs the runs before and
// after the change by command. Its result has one JSON outcome per command, plus a note for each
// regression that explains it in words. Other tests cover the redacted tails used in summaries,
// the name of a missing command and the lines that count as test code. Records are plain JSON, so
// wrong types and absent keys are part of what is tested.
TEST(CommandExitStatus, OnlyTheChecksOwnVerdict) {
  struct Case {
    const char* record;
    // No value means that the record says nothing about the check itself, which is not the same as
    // a failure.
    std::optional<std::int64_t> status;
  };
  // Exit 127 is how a shell reports a command it did not find, so it is no verdict on the project.
  // The number must be a JSON integer that fits in 64 signed bits: 2.0, "1" and
  // 18446744073709551615 are refused, while -9 is kept.
  const std::vector<Case> cases{
      {R"({"exit":0})", 0},
      {R"({"exit":127})", std::nullopt},
      {R"({"exit":1,"timedOut":true})", std::nullopt},
      {R"({"exit":1,"timedOut":false})", 1},
      {R"({"exit":1,"permissionDenied":true})", std::nullopt},
      {R"({"exit":2.0})", std::nullopt},
      {R"({"exit":-9})", -9},
      {R"({"exit":18446744073709551615})", std::nullopt},
      {R"({"exit":"1"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(command_exit_status(Json::parse(c.record)), c.status) << c.record;
}

TEST(CheckResultRecord, StoresWhatWasReported) {
  const Json record = Json::parse(
      R"({"exit":127,"rerunExit":1.5,"timedOut":1,"permissionDenied":true,"durationMs":42})");
  const CheckLine line = check_result_record(CheckKind::project, std::string(400, 'c'), &record,
                                             CheckOutcome::inconclusive);
  // The 400 characters are cut to 300 in all: 299 from the command and the ellipsis.
  EXPECT_EQ(line.command, std::string(299, 'c') + "\xE2\x80\xA6");
  // The receipt keeps the 127 that command_exit_status refuses, because it stores what was
  // reported and does not judge it.
  EXPECT_EQ(line.exit, 127);
  // A rerun status of 1.5 is not an integer, so it is left empty and not rounded.
  EXPECT_FALSE(line.rerun_exit);
  EXPECT_FALSE(line.timed_out);  // only the JSON value true counts
  EXPECT_TRUE(line.permission_denied);
  EXPECT_EQ(line.duration_ms, 42u);

  // A null record stands for a check that did not run: the command is still stored, redacted, and
  // the exit and duration stay empty.
  const CheckLine bare = check_result_record(CheckKind::contract, "TOKEN=abcdefghijklmnopqr12 make",
                                             nullptr, CheckOutcome::not_run);
  EXPECT_EQ(bare.command, "TOKEN=[REDACTED:credential] make");
  EXPECT_FALSE(bare.exit);
  EXPECT_FALSE(bare.timed_out);
  EXPECT_FALSE(bare.duration_ms);
}

TEST(CheckTails, RedactedBeforeTheCut) {
  // The secret straddles the 3,000-character boundary.
  const std::string tail =
      std::string(2000, 'a') + " ghp_" + std::string(36, 'Z') + " " + std::string(2970, 'b');
  // The text is 5,012 characters long, and its last 3,000 are 2,970 b, a space and 29 Z. Cutting
  // first would leave those Z without the prefix that marks them as a secret, so they would go
  // through unredacted.
  const std::string summary = summarize_check_tail(Json{{"tail", tail}});
  EXPECT_EQ(summary.size(), 3000u);
  EXPECT_EQ(summary.find("ZZZ"), std::string::npos);
  // A tail that is not a string reads as empty and raises no error.
  EXPECT_EQ(summarize_check_tail(Json{{"tail", 5}}), "");

  // Only c and e are real failures with a usable command. The others could not be run (126, 127),
  // passed, or have a command that is not a string.
  const std::vector<Json> records{
      {{"command", "a"}, {"exit", 126}}, {{"command", "b"}, {"exit", 0}},
      {{"command", 1}, {"exit", 1}},     {{"command", "c"}, {"exit", 2}, {"tail", "boom"}},
      {{"command", "d"}, {"exit", 127}}, {{"command", "e"}, {"exit", 1}},
  };
  // The position is moved by each call, so the next one goes on after the record last returned.
  // Starting again needs a fresh zero.
  std::size_t position = 0;
  auto first = summarize_check_run(records, position);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "c");
  EXPECT_EQ(first->second, "boom");
  auto second = summarize_check_run(records, position);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, "e");
  EXPECT_FALSE(summarize_check_run(records, position));
}

// A null rerun leaves the key out altogether, which is how the table below describes a check that
// was not run a second time.
Json run(const char* command, Json exit, std::string tail = "", Json rerun = nullptr) {
  Json record{{"command", command}, {"exit", std::move(exit)}, {"tail", std::move(tail)}};
  if (!rerun.is_null()) record["rerunExit"] = std::move(rerun);
  return record;
}

TEST(ClassifyCheckOutcomes, VerdictTable) {
  const std::string three = "FAILED t::a - x\nFAILED t::b - x\nFAILED t::c - x\n3 failed";
  // The count line still says 3 failed, so only the fourth name can show that something new broke.
  const std::string four_names = three + "\nFAILED t::d - x";
  struct Case {
    const char* name;
    Json before;
    Json after;
    // The classifier's reading for the command; empty when there is none.
    std::optional<double> score;
    const char* verdict;
    // The evidence that turned an already failing check into a regression; empty for every other
    // verdict.
    const char* by;
  };
  // A failure after the change counts as a regression only when the rerun failed too. A rerun that
  // passes makes it flaky, and one that is absent or ends in 127 leaves it unconfirmed. If the
  // check failed before as well, new names, a higher count or a reading of at least 0.6 is also
  // needed; 0.59 leaves it as still failing.
  const std::vector<Case> cases{
      {"still passing", run("c", 0), run("c", 0), {}, "passing", ""},
      {"fixed", run("c", 1), run("c", 0), {}, "fixed", ""},
      {"flaky after a pass", run("c", 0), run("c", 1, "", 0), {}, "flaky", ""},
      {"flaky after a failure", run("c", 1), run("c", 1, "", 0), {}, "flaky", ""},
      {"broke, rerun failed", run("c", 0), run("c", 1, "boom", 1), {}, "regressed", ""},
      {"broke, rerun 127", run("c", 0), run("c", 1, "", 127), {}, "unconfirmed", ""},
      {"broke, no rerun", run("c", 0), run("c", 1), {}, "unconfirmed", ""},
      {"exit 127 now", run("c", 0), run("c", 127), {}, "inconclusive", ""},
      {"timed out now",
       run("c", 0),
       Json{{"command", "c"}, {"exit", 2}, {"timedOut", true}},
       {},
       "inconclusive",
       ""},
      {"same failures", run("c", 1, three), run("c", 1, three, 1), {}, "still_failing", ""},
      {"new name", run("c", 1, three), run("c", 1, four_names, 1), {}, "regressed", "names"},
      {"new name, no rerun", run("c", 1, three), run("c", 1, four_names), {}, "unconfirmed", ""},
      {"more failures",
       run("c", 1, "2 failed"),
       run("c", 1, "3 failed", 1),
       {},
       "regressed",
       "counts"},
      {"more failures, no rerun",
       run("c", 1, "2 failed"),
       run("c", 1, "3 failed"),
       {},
       "unconfirmed",
       ""},
      {"classifier at the bar", run("c", 1, "x"), run("c", 1, "y", 2), 0.6, "regressed",
       "classifier"},
      {"classifier under the bar", run("c", 1, "x"), run("c", 1, "y", 2), 0.59, "still_failing",
       ""},
  };
  for (const Case& c : cases) {
    // Cases without a score pass no readings at all, which is not the same as a map that lacks the
    // command.
    std::optional<std::map<std::string, double>> readings;
    if (c.score) readings = std::map<std::string, double>{{"c", *c.score}};
    const auto result = classify_check_outcomes({"c"}, {c.before}, {c.after}, readings);
    ASSERT_EQ(result.outcomes.size(), 1u) << c.name;
    EXPECT_EQ(result.outcomes[0]["verdict"], c.verdict) << c.name;
    EXPECT_EQ(result.outcomes[0]["by"], c.by) << c.name;
    // Only a regression is explained in a note; the other verdicts appear in the outcomes alone.
    EXPECT_EQ(result.notes.size(), std::string(c.verdict) == "regressed" ? 1u : 0u) << c.name;
  }
}

TEST(ClassifyCheckOutcomes, NotesRecordsAndTruncatedBaselines) {
  // With no baseline there is nothing to compare, so no outcome is given even though a fails now.
  EXPECT_TRUE(
      classify_check_outcomes({"a", "b"}, {}, {run("a", 1)}, std::nullopt).outcomes.empty());

  // The rows after the change hold only b, at the first position. Matching by position would give
  // its failure to a; matching by command leaves a inconclusive with a null exit.
  const auto missing = classify_check_outcomes({"a", "b"}, {run("a", 0), run("b", 0)},
                                               {run("b", 2, "", 1)}, std::nullopt);
  ASSERT_EQ(missing.outcomes.size(), 2u);
  EXPECT_EQ(missing.outcomes[0].dump(),
            R"({"by":"","command":"a","exit":null,"verdict":"inconclusive"})");
  ASSERT_EQ(missing.notes.size(), 1u);
  EXPECT_EQ(
      missing.notes[0].explanation,
      "`b` passed on the untouched tree and fails now (exit 2, and again on a second run):\n");

  // A truncated baseline never makes a regression out of names.
  Json truncated = run("c", 1, "FAILED t::a - x");
  // Without this mark t::z would count as a new name, as t::b does further down. A shortened list
  // cannot show that a name was absent before.
  truncated["truncated"] = true;
  const auto names = classify_check_outcomes(
      {"c"}, {truncated}, {run("c", 1, "FAILED t::a - x\nFAILED t::z - y", 1)}, std::nullopt);
  EXPECT_EQ(names.outcomes[0]["verdict"], "still_failing");

  // The blanks and empty lines after "3 failed" are trimmed before the tail goes into the note.
  const auto counts = classify_check_outcomes({"c"}, {run("c", 1, "2 failed")},
                                              {run("c", 1, "3 failed   \n\n", 1)}, std::nullopt);
  EXPECT_EQ(counts.notes[0].explanation,
            "`c` was already failing on the untouched tree with 2 failing, and now 3 fail (exit "
            "1):\n3 failed");
  const auto by_names =
      classify_check_outcomes({"c"}, {run("c", 1, "FAILED t::a - x")},
                              {run("c", 1, "FAILED t::a - x\nFAILED t::b - y", 1)}, std::nullopt);
  // The first 86 characters are the headline with its line break; the tail that follows is not
  // compared.
  EXPECT_EQ(
      by_names.notes[0].explanation.substr(0, 86),
      "`c` was already failing on the untouched tree, and now also fails at `t::b` (exit 1):\n");
  // The reading is written with two decimals, so 0.875 appears as 0.88.
  const auto by_reading = classify_check_outcomes({"c"}, {run("c", 1)}, {run("c", 1, "", 1)},
                                                  std::map<std::string, double>{{"c", 0.875}});
  EXPECT_NE(by_reading.notes[0].explanation.find("(read at 0.88; exit 1)"), std::string::npos);

  // Both words map to the same outcome. The classifier writes "still_failing", so that text has to
  // be readable too.
  EXPECT_EQ(outcome_from_verdict_text("still_failing"), CheckOutcome::pre_existing);
  EXPECT_EQ(outcome_from_verdict_text("pre_existing"), CheckOutcome::pre_existing);
  EXPECT_FALSE(outcome_from_verdict_text("unknown"));
}

TEST(MissingCommand, NamesFromTheTextBeforeThePhrase) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
  };
  // The name is the last word before the phrase, without quotes, brackets or a carriage return.
  // "not found" alone is not enough, which is why rg gives nothing. A lone quote mark leaves no
  // name, so the search goes on to the next line and finds node.
  const std::vector<Case> cases{
      {"bash: line 1: cargo: command not found", "cargo"},
      {"sh: 1: pnpm: command not found\r\n", "pnpm"},
      {"zsh: rg not found", std::nullopt},
      {"error: 'swiftlint' is not on PATH", "swiftlint"},
      {"`xcodebuild` not found on path", "xcodebuild"},
      {"\"'\": command not found\nnode: command not found", "node"},
      {"Go (go1.22) is not on PATH", "go1.22"},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_missing_command(c.text), c.name) << c.text;
}

TEST(TestLines, DeclarationsCallsAndAssertions) {
  // Matching is by text alone, so a test marker inside a comment counts as well.
  for (const char* yes :
       {"def test_parses():", "it('adds', () => {", "  test.each(rows)", "assertEqual(a, b)",
        "// @Test disabled", "#[tokio::test]", "expect(x).toBe(1)", "t.Fatalf(\"x\")"}) {
    EXPECT_TRUE(is_test_or_assert_line(yes)) << yes;
  }
  // "it" and "test" must stand as words of their own: submit, split and latest contain them, and
  // $it and obj.it are other names.
  for (const char* no :
       {"submit(form)", "$it(x)", "const latest = 1", "obj.it(x)", "return split(x)"}) {
    EXPECT_FALSE(is_test_or_assert_line(no)) << no;
  }
}

}  // namespace
}  // namespace quorvel::workflow::stages
