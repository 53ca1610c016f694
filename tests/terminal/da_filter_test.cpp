/*
 * Checks the filter that answers a program's terminal queries at start-up and removes them from
 * the output. Reads go in one at a time; what should be shown is appended to one string and the
 * replies to a list. The first ordinary output ends the answering, and from then on queries pass
 * unchanged. A sequence may be split over several reads, so the filter holds back an unfinished
 * one until its kind is known.
 */
#include "terminal/da_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::terminal {
namespace {

// One case: the reads are fed in order to the same filter, and `output` and `replies` are the
// totals after the last of them.
struct FilterCase {
  const char* name;
  std::vector<std::string> reads;
  std::string output;
  std::vector<std::string> replies;
};

TEST(DeviceAttributeFilterTest, AnswersOnlyTheQueriesBeforeAnyOutput) {
  const std::string esc = "\x1b";
  const std::vector<FilterCase> cases = {
      {"primary request at start", {esc + "[c"}, "", {std::string(kPrimaryAttributesReply)}},
      {"primary with a digit", {esc + "[0c"}, "", {std::string(kPrimaryAttributesReply)}},
      {"secondary", {esc + "[>c"}, "", {std::string(kSecondaryAttributesReply)}},
      {"tertiary removed unanswered", {esc + "[=c"}, "", {}},
      {"a reply always passes", {esc + "[?1;2c"}, esc + "[?1;2c", {}},
      {"parameters with ';' pass", {esc + "[1;2c"}, esc + "[1;2c", {}},
      {"request after output passes", {"$ " + esc + "[c"}, "$ " + esc + "[c", {}},
      {"request in a later read after output", {"$ ", esc + "[c"}, "$ " + esc + "[c", {}},
      {"split across reads", {esc, "[c", "ok"}, "ok", {std::string(kPrimaryAttributesReply)}},
      {"split inside the parameters",
       {esc + "[", ">", "c"},
       "",
       {std::string(kSecondaryAttributesReply)}},
      {"cursor position answered once",
       {esc + "[6n", esc + "[6n"},
       esc + "[6n",
       {std::string(kCursorPositionReply)}},
      {"other sequences pass", {esc + "[0m" + "x"}, esc + "[0m" + "x", {}},
      {"escape then non-bracket", {esc + "]7;x" + esc + "\\"}, esc + "]7;x" + esc + "\\", {}},
      {"double escape", {esc + esc + "[c"}, esc + esc + "[c", {}},
      {"plain text", {"hello"}, "hello", {}},
      {"overlong sequence passes",
       {esc + "[" + std::string(300, '1')},
       esc + "[" + std::string(300, '1'),
       {}},
  };
  for (const auto& test : cases) {
    // A fresh filter for each case, since it remembers earlier reads and whether output has begun.
    DeviceAttributeFilter filter;
    std::string output;
    std::vector<std::string> replies;
    for (const auto& read : test.reads) filter.filter(read, output, replies);
    EXPECT_EQ(output, test.output) << test.name;
    EXPECT_EQ(replies, test.replies) << test.name;
  }
}

TEST(DeviceAttributeFilterTest, QueriesBeforeOutputInOneReadAreAllAnswered) {
  DeviceAttributeFilter filter;
  std::string output;
  std::vector<std::string> replies;
  // Three queries are answered in the order they came; "prompt" then ends the answering, so the
  // same `ESC [ c` that was removed at the front stays in the output at the end.
  filter.filter("\x1b[c\x1b[>c\x1b[6nprompt\x1b[c", output, replies);
  EXPECT_EQ(output, "prompt\x1b[c");
  EXPECT_EQ(replies, (std::vector<std::string>{std::string(kPrimaryAttributesReply),
                                               std::string(kSecondaryAttributesReply),
                                               std::string(kCursorPositionReply)}));
  EXPECT_TRUE(filter.passing_through());
}

}  // namespace
}  // namespace quorvel::terminal
