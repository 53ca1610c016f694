/*
 * Holds the one-pass reader of streamed deltas to the general reader: whatever line the first
 * accepts, the second must turn into the same event. Lines come from recorded transcripts, from a
 * table of hand-made forms and from one-byte changes to good lines, and all of them pass through
 * one comparison helper. Since a refused line simply goes the general way, the helper accepts
 * refusals, and the transcript and table tests pin separately which lines must be taken.
 */
#include "harness/pi/delta_line.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "harness/pi/wire_summary.h"
#include "testing/temp_dir.h"

namespace quorvel::pi {
namespace {

// A line the one-pass reader takes must read alike on the general way: its
// summary a message update that is not passed over, and the same event.
void expect_read_alike(const std::string& line) {
  auto fast = read_streamed_delta(line);
  // A refusal ends the check without a failure, so a caller that needs the line to be taken has to
  // test has_value itself.
  if (!fast) return;
  auto summary = parse_pi_line(line);
  // A failed ASSERT here leaves this helper and not the calling test, so the loops go on to their
  // next line.
  ASSERT_TRUE(summary) << line;
  EXPECT_EQ(summary->type, "message_update") << line;
  EXPECT_FALSE(summary->skippable) << line;
  EXPECT_FALSE(summary->entry_id) << line;
  EXPECT_FALSE(summary->role) << line;
  auto general = deserialize_pi_event(line);
  ASSERT_TRUE(general) << line << ": " << general.error().text();
  EXPECT_EQ(*fast, *general) << line;
}

// A transcript that cannot be opened adds no lines and raises no error; the fixed count of 19 in
// the test below is what notices it.
std::vector<std::string> transcript_lines() {
  std::vector<std::string> lines;
  for (const char* name : {"text", "reasoning", "tool_call", "error", "retry"}) {
    std::ifstream file(testing::source_dir() / "tests/harness/pi/transcripts" /
                       (std::string(name) + ".jsonl"));
    for (std::string line; std::getline(file, line);) lines.push_back(line);
  }
  return lines;
}

// Puts the number forms the reader must pass over in one place: integers, a fraction, a negative
// exponent and a minus zero, with false, null and one nested object beside them.
constexpr std::string_view kUsage =
    R"({"input":100,"output":12,"cacheRead":0,"cacheWrite":0,"reasoning":0,"totalTokens":112,)"
    R"("cost":{"input":0.0003,"output":1.5e-5,"cacheRead":0,"cacheWrite":0,"total":-0,)"
    R"("totalFromProvider":false,"note":null}})";

// Writes the members in the one order the reader takes: type, usage, then the event's type,
// contentIndex and delta. The delta and index are pasted in raw, so a caller escapes the text
// itself and can pass a malformed index such as "01". An empty usage leaves the member out, which
// differs from "{}".
std::string delta_line(std::string_view kind, std::string_view delta, std::string_view index = "0",
                       std::string_view usage = kUsage) {
  std::string line = R"({"type":"message_update",)";
  if (!usage.empty()) line += "\"usage\":" + std::string(usage) + ",";
  line += R"("assistantMessageEvent":{"type":")" + std::string(kind) + R"(","contentIndex":)" +
          std::string(index) + R"(,"delta":")" + std::string(delta) + "\"}}";
  return line;
}

TEST(StreamedDelta, TakesEveryDeltaThePinnedAgentPrinted) {
  std::size_t taken = 0;
  for (const auto& line : transcript_lines()) {
    expect_read_alike(line);
    // Searching the raw line is enough: quotes inside a JSON string are escaped, so text that
    // merely mentions such a type does not match.
    const bool delta = line.find(R"("type":"text_delta")") != std::string::npos ||
                       line.find(R"("type":"thinking_delta")") != std::string::npos ||
                       line.find(R"("type":"toolcall_delta")") != std::string::npos;
    // Equality checks both directions: a delta that is refused fails, and so does any other line
    // that is taken.
    EXPECT_EQ(read_streamed_delta(line).has_value(), delta) << line;
    taken += delta;
  }
  EXPECT_EQ(taken, 19u);
}

TEST(StreamedDelta, LeavesEveryOtherFormToTheGeneralReader) {
  struct Case {
    std::string line;
    bool taken;
  };
  // The pairs mark the limits. Index 4294967295 is the largest 32-bit unsigned value and is taken,
  // and one more is refused. In usage, one nested object passes but three levels do not, and 1e400
  // and a 25-digit integer are refused because they fit neither a double nor 64 bits. The last
  // rows show that spacing, member order, extra members and duplicates each send a line to the
  // general reader.
  const Case cases[] = {
      {delta_line("text_delta", "plain words"), true},
      {delta_line("thinking_delta", R"(a \"quote\", a \\ and \/ \b\f\n\r\t)"), true},
      {delta_line("toolcall_delta", R"({\"command\": \"ls\"})", "4294967295"), true},
      {delta_line("text_delta", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"), true},
      {delta_line("text_delta", "", "7", ""), true},
      {delta_line("text_delta", "x", "0", "{}"), true},
      // The general reader's business.
      {delta_line("text_delta", R"(\u00e9)"), false},
      {delta_line("text_delta", "tab\there"), false},
      {delta_line("text_delta", "bad \xc3("), false},
      {delta_line("text_delta", "cut \xe2\x9c"), false},
      {delta_line("text_delta", R"(\x)"), false},
      {delta_line("text_delta", "x", "4294967296"), false},
      {delta_line("text_delta", "x", "01"), false},
      {delta_line("text_delta", "x", "-1"), false},
      {delta_line("text_delta", "x", "1.0"), false},
      {delta_line("text_start", "x"), false},
      {delta_line("text_delta", "x", "0", R"({"input":"many"})"), false},
      {delta_line("text_delta", "x", "0", R"({"list":[1]})"), false},
      {delta_line("text_delta", "x", "0", R"({"big":1e400})"), false},
      {delta_line("text_delta", "x", "0", R"({"long":1234567890123456789012345})"), false},
      {delta_line("text_delta", "x", "0", R"({"a":{"b":{"c":{}}}})"), false},
      {delta_line("text_delta", "x", "0", R"({"we\u0069rd":1})"), false},
      {delta_line("text_delta", "x", "0", "[]"), false},
      {delta_line("text_delta", "x") + " ", false},
      {delta_line("text_delta", "x") + "\r", false},
      {delta_line("text_delta", "x") + "{}", false},
      {" " + delta_line("text_delta", "x"), false},
      {R"({"type": "message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"x"}})",
       false},
      {R"({"type":"message_update","assistantMessageEvent":{"contentIndex":0,"type":"text_delta","delta":"x"}})",
       false},
      {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"x","more":1}})",
       false},
      {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"x"},"entryId":3})",
       false},
      {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"x"},"type":"turn_end"})",
       false},
      {R"({"type":"message_update","usage":{},"usage":{},"assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"x"}})",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_streamed_delta(c.line).has_value(), c.taken) << c.line;
    expect_read_alike(c.line);
  }
  // Agreement between the two readers would not show an error they share, so one result is also
  // checked against a value written by hand: \" and \n each decode to a single character.
  auto read = read_streamed_delta(delta_line("thinking_delta", R"(say \"hi\"\n)", "3"));
  ASSERT_TRUE(read);
  const PiEvent expected = event::MessageUpdate{step::ThinkingDelta{3, "say \"hi\"\n"}};
  EXPECT_EQ(*read, expected);
}

// Each line one byte away from a delta line (a byte changed, dropped or
// doubled) is either left to the general reader or read as it reads it.
TEST(StreamedDelta, LinesOneByteAwayReadAsTheGeneralReaderReadsThem) {
  // The first base has escapes, a two-byte character, a two-digit index and the long usage; the
  // second has escaped tool input, a signed exponent and a literal.
  const std::string bases[] = {
      delta_line("text_delta",
                 R"(a \"b\" \\ c\n caf)"
                 "\xc3\xa9",
                 "12"),
      delta_line("toolcall_delta", R"({\"path\": \"/tmp\"})", "0", R"({"n":-1.5E+2,"t":true})"),
  };
  const std::string bytes = std::string("\"\\{}[],:0912-.eEaxu tnf\x01\x7f\xc3\xa9", 25);
  std::size_t lines = 0;
  for (const auto& base : bases) {
    // If the base itself were refused, its variants would mostly be refused too and the comparison
    // would prove little.
    ASSERT_TRUE(read_streamed_delta(base)) << base;
    for (std::size_t at = 0; at < base.size(); ++at) {
      std::string dropped = base;
      dropped.erase(at, 1);
      expect_read_alike(dropped);
      std::string doubled = base;
      doubled.insert(at, 1, base[at]);
      expect_read_alike(doubled);
      for (char byte : bytes) {
        std::string changed = base;
        changed[at] = byte;
        expect_read_alike(changed);
      }
      // Each position gives one dropped, one doubled and one changed line per replacement byte. A
      // few changed lines equal the base, where the byte was already there.
      lines += 2 + bytes.size();
    }
  }
  EXPECT_GT(lines, 5000u);
}

}  // namespace
}  // namespace quorvel::pi
