/*
 * Checks parse_pi_line, which condenses one JSON line into its type, message role, entry id and a
 * flag saying whether the line may be skipped. The first test runs a table of lines and compares
 * the whole summary. The second compares only acceptance, taking json::parse_document as the
 * reference, so that the two parsers cannot drift apart on what counts as a valid line. Both put
 * the line under test into the failure trace, since a bare mismatch would not tell which row
 * caused it.
 */
#include "harness/pi/wire_summary.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_reader.h"

namespace quorvel::pi {
namespace {

// One row: an input line and the summary it must give. When read is false the line must be refused
// as a whole; the fields after it are then not compared and are left empty.
struct SummaryCase {
  std::string line;
  bool read;
  // Empty for a missing or null type; the line is still read. This differs from an empty string: a
  // role of "" must come back as "", not as absent.
  std::optional<std::string> type;
  std::optional<std::string> role;
  // Depends on more than the type. A message_start for a toolResult can be skipped only with a
  // toolCallId beside the role, and a message_end for a user only while sentBy is missing or null.
  bool skippable;
  // A number that does not qualify leaves this empty without refusing the line:
  // 18446744073709551615 is the largest 64-bit value and is kept, one more is dropped, and so are
  // -1, 4.5 and 1e3. 01 is different, as it is not valid JSON and the line is refused.
  std::optional<std::uint64_t> entry_id;
};

// The rows also fix how strict the scan is about fields it does not report. A bad escape or a
// trailing comma under "other" refuses the line, as does a repeated known key or a known field of
// the wrong type, such as a numeric toolName. A null is judged by its place: a null role inside
// message is a fault, while a null toolCallId on a tool update only makes the line not skippable.
TEST(ParsePiLine, SummarisesTypeRoleEntryAndWhetherTheLineCanBeSkipped) {
  // Key order must not matter: one message_start row puts message ahead of type, so the role has
  // to be held until the type is known.
  const SummaryCase cases[] = {
      // What is and is not read.
      {"[1,2]", false, {}, {}, false, {}},
      {"", false, {}, {}, false, {}},
      {"   ", false, {}, {}, false, {}},
      {"  {\"type\":\"agent_start\"}", true, "agent_start", {}, false, {}},
      {"{\"type\":\"agent_start\"}  \r\n", true, "agent_start", {}, false, {}},
      {"{\"type\":\"agent_start\"} x", false, {}, {}, false, {}},
      {"{\"type\":\"agent_start\"}{}", false, {}, {}, false, {}},
      {"{}", true, {}, {}, false, {}},
      {"{\"type\":null}", true, {}, {}, false, {}},
      {"{\"id\":\"d1\",\"type\":\"response\",\"success\":true}", true, "response", {}, false, {}},
      // Entry ids: only plain non-negative integers that fit 64 bits.
      {"{\"type\":\"turn_end\",\"entryId\":42}", true, "turn_end", {}, true, 42},
      {"{\"type\":\"turn_end\",\"entryId\":18446744073709551615}",
       true,
       "turn_end",
       {},
       true,
       18446744073709551615ull},
      {"{\"type\":\"turn_end\",\"entryId\":18446744073709551616}", true, "turn_end", {}, true, {}},
      {"{\"type\":\"turn_end\",\"entryId\":-1}", true, "turn_end", {}, true, {}},
      {"{\"type\":\"turn_end\",\"entryId\":4.5}", true, "turn_end", {}, true, {}},
      {"{\"type\":\"turn_end\",\"entryId\":1e3}", true, "turn_end", {}, true, {}},
      {"{\"type\":\"turn_end\",\"entryId\":\"42\"}", true, "turn_end", {}, true, {}},
      {"{\"type\":\"turn_end\",\"entryId\":01}", false, {}, {}, false, {}},
      {"{\"type\":\"agent_end\",\"messages\":[{\"role\":\"user\"}]}",
       true,
       "agent_end",
       {},
       true,
       {}},
      // Message starts and ends.
      {"{\"type\":\"message_end\",\"message\":{\"role\":\"user\"}}",
       true,
       "message_end",
       "user",
       true,
       {}},
      {"{\"type\":\"message_end\",\"message\":{\"role\":\"user\"},\"sentBy\":{\"via\":\"web\"}}",
       true,
       "message_end",
       "user",
       false,
       {}},
      {"{\"type\":\"message_end\",\"message\":{\"role\":\"user\"},\"sentBy\":null}",
       true,
       "message_end",
       "user",
       true,
       {}},
      {"{\"type\":\"message_start\",\"message\":{\"role\":\"toolResult\"}}",
       true,
       "message_start",
       "toolResult",
       false,
       {}},
      {"{\"type\":\"message_start\",\"message\":{\"toolCallId\":\"c1\",\"role\":\"toolResult\"}}",
       true,
       "message_start",
       "toolResult",
       true,
       {}},
      {"{\"type\":\"message_start\",\"message\":{\"role\":\"assistant\"}}",
       true,
       "message_start",
       "assistant",
       false,
       {}},
      {"{\"type\":\"message_start\",\"message\":\"hello\"}", true, "message_start", {}, false, {}},
      {"{\"type\":\"message_start\",\"message\":{\"content\":[]}}",
       true,
       "message_start",
       {},
       false,
       {}},
      {"{\"type\":\"message_start\",\"message\":{\"role\":\"\"}}",
       true,
       "message_start",
       "",
       true,
       {}},
      {"{\"type\":\"message_start\",\"message\":null}", true, "message_start", {}, false, {}},
      {"{\"message\":{\"role\":\"system\",\"isError\":false},\"type\":\"message_start\"}",
       true,
       "message_start",
       "system",
       true,
       {}},
      // Tool updates: skippable unless the tool relays records.
      {"{\"type\":\"tool_execution_update\",\"toolCallId\":\"c\",\"toolName\":\"bash\"}",
       true,
       "tool_execution_update",
       {},
       true,
       {}},
      {"{\"type\":\"tool_execution_update\",\"toolCallId\":\"c\",\"toolName\":\"workflow\"}",
       true,
       "tool_execution_update",
       {},
       false,
       {}},
      {"{\"type\":\"tool_execution_update\",\"toolCallId\":\"c\",\"toolName\":\"agent\"}",
       true,
       "tool_execution_update",
       {},
       false,
       {}},
      {"{\"type\":\"tool_execution_update\",\"toolCallId\":\"c\"}",
       true,
       "tool_execution_update",
       {},
       false,
       {}},
      {"{\"type\":\"tool_execution_update\",\"toolCallId\":null,\"toolName\":\"bash\"}",
       true,
       "tool_execution_update",
       {},
       false,
       {}},
      // Escaped keys and values read as their text.
      {"{\"\\u0074ype\":\"turn_\\u0065nd\"}", true, "turn_end", {}, true, {}},
      {"{\"type\":\"tool_execution_update\",\"toolCallId\":\"c\",\"toolName\":\"ag\\u0065nt\"}",
       true,
       "tool_execution_update",
       {},
       false,
       {}},
      // Faults.
      {"{\"type\":\"a\",\"type\":\"b\"}", false, {}, {}, false, {}},
      {"{\"type\":\"message_end\",\"message\":{\"role\":null}}", false, {}, {}, false, {}},
      {"{\"type\":\"message_end\",\"message\":{\"role\":\"a\",\"role\":\"b\"}}",
       false,
       {},
       {},
       false,
       {}},
      {"{\"type\":\"message_end\",\"message\":{\"isError\":\"yes\"}}", false, {}, {}, false, {}},
      {"{\"type\":\"message_end\",\"message\":{\"toolCallId\":7}}", false, {}, {}, false, {}},
      {"{\"type\":\"x\",\"toolName\":3}", false, {}, {}, false, {}},
      {"{\"type\":\"x\",\"entryId\":1,\"entryId\":2}", false, {}, {}, false, {}},
      {"{\"type\":\"x\",\"sentBy\":1,\"sentBy\":2}", false, {}, {}, false, {}},
      {"{\"type\":\"x\",\"other\":[1,2,]}", false, {}, {}, false, {}},
      {"{\"type\":\"x\",\"other\":{\"a\":1,}}", false, {}, {}, false, {}},
      {"{\"type\":\"x\",\"other\":\"\\q\"}", false, {}, {}, false, {}},
      {"{\"type\":\"x\",\"other\":\"\\ud800\"}", false, {}, {}, false, {}},
      {"{\"type\":\"x\",\"other\":\"\xff\"}", false, {}, {}, false, {}},
      {"{\"type\":\"x\",\"other\":\"a\tb\"}", false, {}, {}, false, {}},
      {"{\"type\":\"x\",\"other\":tru}", false, {}, {}, false, {}},
      {"{\"type\":\"x\",\"other\":-}", false, {}, {}, false, {}},
      {"{\"type\":\"x\" \"other\":1}", false, {}, {}, false, {}},
      {"{\"type\":\"x\"", false, {}, {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto summary = parse_pi_line(c.line);
    // An ASSERT, so a row that is wrongly read or wrongly refused ends the test there; the field
    // checks below are EXPECTs and let the remaining rows run.
    ASSERT_EQ(summary.has_value(), c.read);
    // A row that was rightly refused has no summary to look into.
    if (!summary) continue;
    EXPECT_EQ(summary->type, c.type);
    EXPECT_EQ(summary->role, c.role);
    EXPECT_EQ(summary->skippable, c.skippable);
    EXPECT_EQ(summary->entry_id, c.entry_id);
  }
}

// The scanner must accept exactly what the strict reader accepts, or a
// malformed line could pass as skippable without ever being recorded.
TEST(ParsePiLine, AgreesWithTheStrictReaderOnNestingAndOddValues) {
  // The depth counts the outer object too, hence depth - 1 arrays: nested(3) gives
  // {"type":"x","v":[[]]}. A depth of 1 gives no value after "v": and so no valid JSON.
  const auto nested = [](int depth) {
    std::string line = "{\"type\":\"x\",\"v\":";
    line.append(depth - 1, '[');
    line.append(depth - 1, ']');
    line.push_back('}');
    return line;
  };
  // No expected result is written beside these lines; the strict reader supplies it. They cover
  // deep nesting, a low surrogate without its partner, numbers lacking digits on one side of the
  // point, spaces around separators, a three-byte UTF-8 character whole and cut short, and a
  // leading byte order mark.
  const std::string lines[] = {
      nested(127),
      nested(128),
      "{\"type\":\"x\",\"v\":[{\"a\":[{}]},-0.5e-3,true,false,null,\"\\ud83d\\ude00\\n\"]}",
      "{\"type\":\"x\",\"v\":\"\\udc00\"}",
      "{\"type\":\"x\",\"v\":1.}",
      "{\"type\":\"x\",\"v\":.5}",
      "{\"type\":\"x\",\"v\":[] ,\"w\":{ } }",
      "{\"type\":\"x\",\"v\":\"\xe2\x82\xac\"}",
      "{\"type\":\"x\",\"v\":\"\xe2\x82\"}",
      "\xef\xbb\xbf{\"type\":\"x\"}",
  };
  for (const auto& line : lines) {
    // The nested lines run past 250 characters, so the trace is cut. Their first 60 characters are
    // the same, so the trace does not tell depth 127 from 128.
    SCOPED_TRACE(line.substr(0, 60));
    // Only acceptance is compared here; what an accepted line is summarised to is the table's
    // concern.
    EXPECT_EQ(parse_pi_line(line).has_value(), json::parse_document(line).has_value());
  }
}

}  // namespace
}  // namespace quorvel::pi
