// Failing names and counts read from the output of common test runners, and
// the survivors of mutation tools; coloured output reads as plain.
#include "workflow/stages/check_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workflow/stages/mutation_records.h"

namespace quorvel::workflow::stages {
namespace {

using Names = std::vector<std::string>;

// Feeds short pieces of tool output to the parsers and compares the whole result with what is
// expected. The first tests cover failing names, the duration texts that may trail them, failure
// counts and the removal of terminal codes. The later ones turn mutation output into Survivor
// pairs, and then into the JSON records that carry those pairs beside a shortened tail. The tables
// print the input on a mismatch, which is what identifies the failing row.
TEST(FailingTestNames, RunnerReportShapes) {
  struct Case {
    std::string tail;
    Names names;
  };
  // The escaped bytes are UTF-8 cross, bullet and arrow marks. A file alone after FAIL is no test
  // name, and "1a)" is no list number. A trailing time goes when it is one word or in brackets, as
  // in "12ms" and "(0.5s)", but "1.2 s" is two words and stays, as does "(flaky)".
  const std::vector<Case> cases{
      {"FAILED tests/test_a.py::test_one - AssertionError: boom", {"tests/test_a.py::test_one"}},
      {"test parser::tests::reads_empty ... FAILED", {"parser::tests::reads_empty"}},
      {"--- FAIL: TestParse (0.01s)", {"TestParse"}},
      {"\xC3\x97 adds numbers  12ms", {"adds numbers"}},
      {"  \xE2\x9C\x97 renders title  (3 ms)", {"renders title"}},
      {"\xE2\x9C\x95 sums", {"sums"}},
      {"\xE2\x97\x8F suite \xE2\x80\xBA sums\n\xE2\x97\x8F Console", {"suite \xE2\x80\xBA sums"}},
      {"FAIL src/a.test.ts > math > adds", {"src/a.test.ts > math > adds"}},
      {"FAIL src/a.test.ts", {}},
      {"AppTest > testAdd() FAILED", {"AppTest > testAdd()"}},
      {"[ERROR]   AppTest.testAdd:12 expected", {"AppTest.testAdd"}},
      {"1) tests/unit.rs::adds fails", {"tests/unit.rs::adds"}},
      {"1a) tests::adds", {}},
      {"FAILED a::b - x\nFAILED a::b - y", {"a::b"}},
      {"FAILED a::b (0.5s)", {"a::b"}},
      {"FAILED a::b 12ms", {"a::b"}},
      {"FAILED a::b 1.2 s", {"a::b 1.2 s"}},
      {"FAILED a::b (flaky)", {"a::b (flaky)"}},
      {"FAILED a::b...", {"a::b"}},
      {"FAILED ...", {}},
      {"FAILED " + std::string(300, 'n'), {}},
      {"FAILED " + std::string(299, 'n'), {std::string(299, 'n')}},
      {"\x1b[31mFAILED\x1b[0m tests/t.py::x - e\r\n", {"tests/t.py::x"}},
  };
  // Whole lists are compared, so a test reported twice must appear once. A name of 299 characters
  // is kept and one of 300 is dropped, not shortened.
  for (const Case& c : cases) EXPECT_EQ(failing_test_names(c.tail), c.names) << c.tail;
}

TEST(FailingTestNames, DurationTexts) {
  // A number and a unit are both needed; a space between them and spaces around them are allowed.
  for (const char* yes : {"0.5s", "12 ms", "3sec", "1.5 secs", "7\xC2\xB5s", " 2m "}) {
    EXPECT_TRUE(is_duration_text(yes)) << yes;
  }
  for (const char* no : {"", "s", "..s", "5", "5 h", "-1s", "1.2.3x"})
    EXPECT_FALSE(is_duration_text(no)) << no;
}

TEST(ReportedFailureCount, SummariesAndRefusals) {
  struct Case {
    const char* tail;
    // No value means that no count could be read, which is different from a count of zero.
    std::optional<std::uint64_t> count;
  };
  // Two summaries give 4, neither the first count nor the sum of 6. A plus sign is accepted but a
  // minus sign refuses the number, and the twenty nines do not fit in 64 bits, so they give no
  // count instead of a wrapped one.
  const std::vector<Case> cases{
      {"=== 3 failed, 10 passed in 0.2s ===", 3},
      {"Tests: 2 failed, 5 passed\nTests: 4 failed", 4},
      {"Tests run: 9, Failures: 2, Errors: 0", 2},
      {"failures: +7", 7},
      {"failed to start", std::nullopt},
      {"-3 failed", std::nullopt},
      {"+ failed", std::nullopt},
      {"99999999999999999999 failed", std::nullopt},
      {"1|FAILED", 1},
      {"nothing here", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(reported_failure_count(c.tail), c.count) << c.tail;
}

TEST(TerminalCodes, StrippedUpToTheFirstLetter) {
  EXPECT_EQ(strip_terminal_codes("\x1b[1;31mred\x1b[0m plain"), "red plain");
  // A code that the text ends in the middle of is removed as well, so a cut tail leaves no stray
  // digits.
  EXPECT_EQ(strip_terminal_codes("keep \x1b[12;"), "keep ");
  EXPECT_EQ(strip_terminal_codes("no codes"), "no codes");
}

TEST(MutationSurvivors, ThreeToolForms) {
  const std::string stryker =
      "[Survived] ArithmeticOperator\nsrc/math.ts:3:10\n-     return a + b;\n+     return a - b;\n";
  const std::string cargo =
      "MISSED   src/lib.rs:12:5: replace add -> i32 with 0 in 0.4s build + 1.2s test\n";
  // The last row contains SURVIVED but has too few columns and the word in the wrong one, so it
  // must give no survivor.
  const std::string pit =
      "Calc.java,com.x.Calc,org.pitest.mutators.MathMutator,add,17,SURVIVED,none\n"
      "Calc.java,com.x.Calc,org.pitest.mutators.Negate,neg,20,NO_COVERAGE,none\n"
      "Calc.java,SURVIVED,short,row,x\n";
  const auto survivors = parse_mutation_survivors(stryker + cargo + pit);
  // Survivors come in the order of the text. Build and test times are cut from the cargo change,
  // and the dotted mutator name is reduced to its last part.
  const std::vector<Survivor> expected{
      {"src/math.ts:3:10", "return a + b;  \xE2\x86\x92  return a - b;"},
      {"src/lib.rs:12:5", "replace add -> i32 with 0"},
      {"Calc.java:17 (add)", "MathMutator survived"},
      {"Calc.java:20 (neg)", "Negate no_coverage"},
  };
  EXPECT_EQ(survivors, expected);

  // The colour codes must go before the tag can be recognised. With no lines after the tag, the
  // survivor is still reported, with an empty place and nothing on either side of the arrow.
  EXPECT_EQ(parse_mutation_survivors("x\n\x1b[33m[NoCoverage]\x1b[0m M"),
            (std::vector<Survivor>{{"", "  \xE2\x86\x92  "}}));
  EXPECT_TRUE(parse_mutation_survivors("MISSED no colon here in 2s").empty());
  std::string many;
  for (int k = 0; k < 25; ++k) many += "MISSED f.rs:" + std::to_string(k) + ": change\n";
  const auto capped = parse_mutation_survivors(many);
  ASSERT_EQ(capped.size(), 20u);
  EXPECT_EQ(capped.back().at, "f.rs:19");
}

TEST(MutationRecords, CopiesMembersAndCutsTheTailByCharacters) {
  const std::string survivor_line = "MISSED a.rs:1: early change\n";
  std::string long_tail = survivor_line;
  // The tail is 28 characters of survivor line plus 1,600 of these: 1,628 characters but 3,228
  // bytes.
  for (int k = 0; k < 1600; ++k) long_tail += "\xC3\xA9";  // é: two bytes, one character
  const std::vector<nlohmann::json> entries{
      {{"command", "cargo mutants"}, {"exit", 0}, {"tail", "ok"}},
      nlohmann::json("not an object"),
      {{"command", "x"}, {"exit", 2}, {"timedOut", true}, {"tail", long_tail}},
  };
  const auto records = mutation_run_record(entries);
  ASSERT_EQ(records.size(), 3u);
  // The dump has its keys in alphabetical order, and a timedOut that was not given is null, not
  // false.
  EXPECT_EQ(records[0].dump(),
            R"({"command":"cargo mutants","exit":0,"survivors":[],"tail":"ok","timedOut":null})");
  // An entry that is not an object still gets a record, so records and entries keep the same
  // positions.
  EXPECT_EQ(records[1].dump(),
            R"({"command":null,"exit":null,"survivors":[],"tail":"","timedOut":null})");
  // The survivor sits in the part of the tail that was cut away.
  EXPECT_EQ(records[2]["survivors"].size(), 1u);
  const std::string kept = records[2]["tail"].get<std::string>();
  // The 3,000 bytes kept are 1,500 two-byte characters, so the cut does not split one.
  EXPECT_EQ(kept, std::string(long_tail.end() - 3000, long_tail.end()));
  EXPECT_EQ(records[2]["timedOut"], true);
}

}  // namespace
}  // namespace quorvel::workflow::stages
