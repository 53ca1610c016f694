/*
 * Reads agent events from JSON lines, writes them back and compares the exact text both ways.
 * Fixture logs cover each payload kind in object and array form, and tables of bad lines pin the
 * refusal messages. The tables share two helpers: one wraps a payload in a valid envelope, the
 * other reduces a line to its error message or to "(read)". The remaining tests cover escaping,
 * broken UTF-8, numbers that are not finite, nesting depth, and which kinds are live only.
 */
#include "events/agent_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "testing/temp_dir.h"

namespace quorvel::events {
namespace {

// Splits at newlines without adding an empty entry for a final one: "a\nb\n" gives "a" and "b",
// and so does "a\nb". An empty line in the middle would be kept, and the tests would then try to
// read it as an event.
std::vector<std::string> fixture_lines(const std::string& name) {
  std::string content = testing::read_file(testing::source_dir() / "tests/events/fixtures" / name);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    // The last line may have no newline. `end` then becomes the size, and `start` moves one past
    // it, which ends the loop.
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Whether the line's payload was written as an array.
bool payload_is_array(const std::string& line) {
  // Works on the raw text, because the parsed event no longer tells which form it was written in.
  auto document = json::parse_document(line);
  if (!document) return false;
  json::Value root = document->root();
  // An event may itself be an array of nine values in field order: id, session, harness, seq,
  // time, turn, subagent, payload, raw. That puts the payload at index 7.
  if (root.is_array()) return root.element(7).is_array();
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root.key(i) == "payload") return root.member_value(i).is_array();
  }
  return false;
}

TEST(AgentEventLine, FixtureLogReadsBackAndWritesItsNormalisedForm) {
  // The two files are paired line by line: line n of the second is what line n of the first must
  // be written as. Hence the check on equal length before the loop indexes both.
  auto input = fixture_lines("all_kinds.jsonl");
  auto expected = fixture_lines("all_kinds.expected.jsonl");
  ASSERT_EQ(input.size(), expected.size());
  // Collects the payload kinds seen in each form, by their index in the payload variant, for the
  // coverage check after the loop.
  std::set<std::size_t> object_kinds, array_kinds;
  for (std::size_t i = 0; i < input.size(); ++i) {
    auto event = parse_agent_event(input[i]);
    ASSERT_TRUE(event) << "line " << i + 1 << ": " << event.error().text();
    EXPECT_EQ(serialize_agent_event(*event), expected[i]) << "line " << i + 1;
    // Replies carry the event as a tree: it writes the same line.
    EXPECT_EQ(json::write_compact(json::to_tree(*event)), expected[i]) << "line " << i + 1;
    (payload_is_array(input[i]) ? array_kinds : object_kinds).insert(event->payload.index());

    // The normalised form is a fixed point and reads to the same record.
    auto again = parse_agent_event(expected[i]);
    // Reading the written form again must give an equal event and the same text. Otherwise a log
    // that is read and rewritten would keep changing.
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *event) << "line " << i + 1;
    EXPECT_EQ(serialize_agent_event(*again), expected[i]);
  }
  // Makes the fixture complete: a tag in `kPayloadTags` with no line in either form fails here by
  // name. It relies on the variant's alternatives and the tags standing in the same order, since
  // one index is used for both.
  for (std::size_t kind = 0; kind < kPayloadTags.size(); ++kind) {
    EXPECT_TRUE(object_kinds.contains(kind)) << kPayloadTags[kind] << " as an object";
    EXPECT_TRUE(array_kinds.contains(kind)) << kPayloadTags[kind] << " as an array";
  }
}

TEST(AgentEventLine, UnknownTagKeepsTheEnvelope) {
  // The tag comes after another key, so the reader cannot count on `type` being first. An unknown
  // kind is not an error: the envelope and `raw` survive, while the payload's own fields, such as
  // `x`, are dropped.
  auto event = parse_agent_event(
      R"({"id":"e","sessionId":"s","harness":"custom","seq":9,"ts":"t","turnId":"t1",)"
      R"("subagent":{"id":"a","label":"L"},"payload":{"x":1,"type":"from_the_future"},"raw":{"k":1}})");
  ASSERT_TRUE(event) << event.error().text();
  EXPECT_TRUE(std::holds_alternative<payload::Unrecognized>(event->payload));
  EXPECT_EQ(event->harness.text(), "custom");
  EXPECT_EQ(event->seq, 9u);
  EXPECT_EQ(event->turn_id, "t1");
  EXPECT_EQ(event->subagent, (Subagent{"a", "L"}));
  // Written back, the payload has the tag `unrecognized`; the name "from_the_future" is not kept
  // in it.
  EXPECT_EQ(
      serialize_agent_event(*event),
      R"({"id":"e","sessionId":"s","harness":"custom","seq":9,"ts":"t","turnId":"t1",)"
      R"("subagent":{"id":"a","label":"L"},"payload":{"type":"unrecognized"},"raw":{"k":1}})");
}

TEST(AgentEventLine, ProducersStampIdentityAndTime) {
  AgentEvent event = make_agent_event("s1", HarnessKind::pi(), payload::HostNotice{"hi"});
  // 36 characters is a UUID with its dashes, and the character at index 14 is the version digit,
  // here 7. A time of 24 characters ending in Z has the shape "2024-01-01T00:00:00.000Z", that is
  // UTC with milliseconds.
  ASSERT_EQ(event.id.size(), 36u);
  EXPECT_EQ(event.id[14], '7');
  EXPECT_EQ(event.ts.size(), 24u);
  EXPECT_EQ(event.ts.back(), 'Z');
  // The id and time differ on each run, so they are replaced by fixed values before the line is
  // compared.
  event.id = "i";
  event.ts = "t";
  event.seq = 3;
  // Absent values are not all written alike: `turnId` and `subagent` appear as null, but `raw` is
  // left out altogether.
  EXPECT_EQ(serialize_agent_event(event),
            R"({"id":"i","sessionId":"s1","harness":"pi","seq":3,"ts":"t","turnId":null,)"
            R"("subagent":null,"payload":{"type":"host_notice","text":"hi"}})");
}

// Pastes the payload in as it is, so it can be malformed on purpose. `turnId`, `subagent` and
// `raw` are absent, and a good payload must still read without them. The fixed prefix is 68
// characters long, which the column test below depends on.
std::string envelope(const std::string& payload) {
  return R"({"id":"e","sessionId":"s","harness":"pi","seq":1,"ts":"t","payload":)" + payload + "}";
}

// The message without its position.
std::string message_of(const std::string& line) {
  auto event = parse_agent_event(line);
  // A marker that no refusal uses, so one table can hold lines that must read next to lines that
  // must not.
  if (event) return "(read)";
  const std::string& text = event.error().text();
  // Cuts at the last " at line ", so such words earlier in a message would stay. If there is no
  // position, `rfind` gives `npos` and the whole text is returned.
  return text.substr(0, text.rfind(" at line "));
}

// One table row. `line` is a whole event line in the envelope test but just the payload in the
// payload test, which wraps it first; `message` is what `message_of` has to return.
struct Refusal {
  std::string line;
  std::string message;
};

TEST(AgentEventLine, EnvelopeRefusals) {
  // Supplies the rest of a good line from the time to the closing brace. The rows that use it
  // therefore stop in the middle of the object, without a brace of their own.
  const std::string tail = R"(,"ts":"t","payload":{"type":"model_request_started"}})";
  // `seq` is an unsigned 64-bit integer: 18446744073709551615 is its largest value and reads, one
  // more is an invalid value, and 1.0 is an invalid type even though it is whole. Unknown keys are
  // skipped with whatever they hold, but a repeated known key is refused. An event in array form
  // needs exactly nine values, so eight and ten both fail. After the event only white space may
  // follow; a second object on the same line is an error.
  const Refusal cases[] = {
      {R"({"id":"e","sessionId":"s","harness":"pi","seq":-1)" + tail,
       "invalid value: integer, expected u64"},
      {R"({"id":"e","sessionId":"s","harness":"pi","seq":1.0)" + tail,
       "invalid type: floating point, expected u64"},
      {R"({"id":"e","sessionId":"s","harness":"pi","seq":18446744073709551616)" + tail,
       "invalid value: integer, expected u64"},
      {R"({"id":"e","sessionId":"s","harness":"pi","seq":18446744073709551615)" + tail, "(read)"},
      {R"({"id":"e","sessionId":"s","harness":"pi","seq":1,"seq":2)" + tail,
       "duplicate field `seq`"},
      {R"({"sessionId":"s","harness":"pi","seq":1)" + tail, "missing field `id`"},
      {R"({"id":"e","harness":"pi","seq":1)" + tail, "missing field `sessionId`"},
      {R"({"id":"e","sessionId":"s","harness":3,"seq":1)" + tail,
       "invalid type: integer, expected a string"},
      {R"({"id":"e","sessionId":"s","harness":"pi","seq":1,"note":{"deep":[1]})" + tail, "(read)"},
      {R"({"id":"e","sessionId":"s","harness":"pi","seq":1,"ts":"t"})", "missing field `payload`"},
      {R"({"id":"e","sessionId":"s","harness":"pi","seq":1,"subagent":{"label":"x"})" + tail,
       "missing field `id`"},
      {R"({"id":"e","sessionId":"s","harness":"pi","seq":1,"subagent":"x")" + tail,
       "invalid type: string, expected struct Subagent"},
      {envelope(R"("x")"),
       "invalid type: string, expected internally tagged enum AgentEventPayload"},
      {envelope(R"({"text":"x"})"), "missing field `type`"},
      {envelope(R"({"type":"host_notice","type":"host_notice","text":"x"})"),
       "duplicate field `type`"},
      {envelope(R"({"type":3})"), "invalid type: integer, expected variant identifier"},
      // A known tag whose fields do not read is not turned into `unrecognized`.
      {envelope(R"({"type":"api_retry"})"), "missing field `attempt`"},
      {envelope(R"(["model_request_started",1])"),
       "invalid length 1, expected struct variant AgentEventPayload::ModelRequestStarted with 0 "
       "elements"},
      {envelope(R"({"type":"model_request_started"})") + R"({"id":"e2"})", "trailing characters"},
      {envelope(R"({"type":"model_request_started"})") + " \t\r", "(read)"},
      {R"(["e","s","pi",7,"t",null,null,["model_request_started"]])",
       "invalid length 8, expected struct AgentEvent with 9 elements"},
      {R"(["e","s","pi",7,"t",null,null,["model_request_started"],null,null])",
       "invalid length 10, expected struct AgentEvent with 9 elements"},
      {R"({"id":"e","sessionId":"s")", "EOF while parsing an object"},
      {"not json", "expected ident"},
  };
  // The message is compared in full, not searched for a part, so any change of wording needs its
  // row changed too.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.line), c.message) << c.line;
}

TEST(AgentEventLine, ErrorsCarryThePositionOfTheValue) {
  auto event = parse_agent_event(envelope(R"({"type":"api_retry","attempt":-1,"maxRetries":1})"));
  ASSERT_FALSE(event);
  // Columns count from 1 and name the first character of the bad value. The envelope takes 68
  // characters and the payload another 30 up to the colon after `attempt`, so the minus sign is in
  // column 99.
  EXPECT_EQ(event.error().text(), "invalid value: integer, expected u32 at line 1 column 99");
}

// Each payload is read inside a valid envelope; "(read)" means it must read.
TEST(AgentEventLine, PayloadRefusals) {
  // The wording follows a pattern. A wrong JSON kind is an "invalid type", an integer outside its
  // range an "invalid value". Array lengths do not count the tags: `["user_message"]` has length 0
  // of 8, and the delta `["delta","text_delta",["m",0]]` has length 1 of 2. Inside a payload,
  // `delta` and the block's `type` may also be given as an index, so 4 is out of range for the
  // four delta kinds and not a wrong type.
  const Refusal cases[] = {
      // Messages.
      {R"({"type":"user_message","text":"x","images":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"user_message","text":"x","queued":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"user_message","images":[]})", "missing field `text`"},
      {R"({"type":"user_message","text":"a","text":"a"})", "duplicate field `text`"},
      {R"({"type":"user_message","text":"a","from":{"sessionId":"s"}})", "missing field `title`"},
      {R"({"type":"user_message","text":"a","web":{}})", "missing field `member`"},
      {R"({"type":"assistant_text","text":"a","block":{"messageId":"m","index":4294967296}})",
       "invalid value: integer, expected u32"},
      {R"({"type":"assistant_text","text":"a","block":{"messageId":"m","index":-1}})",
       "invalid value: integer, expected u32"},
      {R"({"type":"assistant_text","text":"a","block":{"messageId":"m","index":1.5}})",
       "invalid type: floating point, expected u32"},
      {R"({"type":"assistant_text","text":"a","block":["m"]})",
       "invalid length 1, expected struct BlockRef with 2 elements"},
      {R"(["user_message"])",
       "invalid length 0, expected struct variant "
       "AgentEventPayload::UserMessage with 8 elements"},
      // Deltas.
      {R"({"type":"delta","block":["m",0],"text":"x"})", "missing field `delta`"},
      {R"({"type":"delta","delta":"Text_delta","block":["m",0],"text":"x"})",
       "unknown variant `Text_delta`, expected one of `block_start`, `text_delta`, `input_delta`, "
       "`block_stop`"},
      {R"({"type":"delta","delta":4,"block":["m",0]})",
       "invalid value: integer, expected variant index 0 <= i < 4"},
      {R"({"type":"delta","delta":-1,"block":["m",0]})",
       "invalid type: integer, expected variant identifier"},
      {R"({"type":"delta","delta":"block_stop","delta":"block_stop","block":["m",0]})",
       "duplicate field `delta`"},
      {R"({"type":"delta","delta":"text_delta","block":["m",0]})", "missing field `text`"},
      {R"({"type":"delta","delta":"block_start","blockType":{"type":"text"}})",
       "missing field `block`"},
      {R"({"type":"delta","delta":"block_start","block":null,"blockType":{"type":"text"}})",
       "invalid type: null, expected struct BlockRef"},
      {R"({"type":"delta","delta":"block_start","block":["m",0],"blockType":{"type":"tool_use","id":"c"}})",
       "missing field `name`"},
      {R"({"type":"delta","delta":"block_start","block":["m",0],"blockType":[]})",
       "missing field `type`"},
      {R"({"type":"delta","delta":"block_start","block":["m",0],"blockType":{"type":3}})",
       "invalid value: integer, expected variant index 0 <= i < 3"},
      {R"(["delta","text_delta",["m",0]])",
       "invalid length 1, expected struct variant DeltaEvent::TextDelta with 2 elements"},
      // Tool calls.
      {R"({"type":"tool_call_started","callId":"c","name":"n","toolType":"shell"})",
       "missing field `input`"},
      {R"({"type":"tool_call_started","callId":"c","name":"n","toolType":"Shell","input":{}})",
       "unknown variant `Shell`, expected one of `shell`, `file_read`, `file_edit`, `search`, "
       "`web`, `mcp`, `subagent_spawn`, `other`"},
      {R"({"type":"tool_call_started","callId":"c","name":"n","toolType":3,"input":{}})",
       "invalid type: integer, expected string or map"},
      {R"({"type":"tool_call_started","callId":"c","name":"n","toolType":{},"input":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"tool_call_started","callId":1,"name":"n","toolType":"web","input":{}})",
       "invalid type: integer, expected a string"},
      {R"({"type":"tool_call_completed","callId":"c","result":{"text":"","exitCode":2147483648}})",
       "invalid value: integer, expected i32"},
      {R"({"type":"tool_call_completed","callId":"c","result":{"text":"","durationMs":-5}})",
       "invalid value: integer, expected u64"},
      {R"({"type":"tool_call_completed","callId":"c","result":{"text":"","isError":null}})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"tool_call_completed","callId":"c","result":{"isError":true}})",
       "missing field `text`"},
      // Turns.
      {R"({"type":"turn_started","tools":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"turn_started","model":"a","model":"a"})", "duplicate field `model`"},
      {R"({"type":"turn_started","mcpServers":[{"name":"docs"}]})", "missing field `status`"},
      {R"({"type":"turn_started","mcpServers":[["docs"]]})",
       "invalid length 1, expected struct McpServer with 2 elements"},
      {R"({"type":"turn_started","settings":{"approvalPolicy":"Plan"}})",
       "unknown variant `Plan`, expected one of `default`, `plan`, `manual`, `acceptEdits`, "
       "`auto`, `dontAsk`, `bypassPermissions`"},
      {R"({"type":"turn_started","settings":{"approvalPolicy":{}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"turn_started","settings":"x"})",
       "invalid type: string, expected struct Settings"},
      {R"({"type":"turn_started","Model":"skipped","mcp_servers":3})", "(read)"},
      {R"({"type":"turn_completed"})", "missing field `status`"},
      {R"({"type":"turn_completed","status":"Success"})",
       "unknown variant `Success`, expected `success` or `error`"},
      {R"({"type":"turn_completed","status":"success","authFailed":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"turn_completed","status":"success","durationMs":1500.0})",
       "invalid type: floating point, expected u64"},
      {R"({"type":"turn_completed","status":"success","durationMs":-1})",
       "invalid value: integer, expected u64"},
      {R"(["turn_completed","error"])",
       "invalid length 1, expected struct variant "
       "AgentEventPayload::TurnCompleted with 8 elements"},
      {R"({"type":"turn_outcome","kind":"done"})", "missing field `confidence`"},
      {R"({"type":"turn_outcome","kind":"done","confidence":"high"})",
       "invalid type: string, expected f64"},
      {R"({"type":"host_notice","text":null})", "invalid type: null, expected a string"},
      {R"({"type":"sign_in_notice","provider":"p","label":"l","cause":"revoked"})",
       "unknown variant `revoked`, expected one of `expired`, `missing`, `unreachable`, `limit`, "
       "`restored`"},
      // Usage.
      {R"({"type":"usage_update","perModel":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"usage_update","perModel":[{}]})", "missing field `model`"},
      {R"({"type":"usage_update","inputTokens":-1})", "invalid value: integer, expected u64"},
      {R"({"type":"usage_update","contextWindow":{}})", "missing field `usedTokens`"},
      {R"({"type":"usage_update","rateLimit":[1,2,null]})",
       "invalid length 3, expected struct RateLimit with 4 elements"},
      // Context.
      {R"({"type":"context_breakdown","contextWindow":1,"windowId":"w","windowNumber":1,"reserve":"none"})",
       "missing field `categories`"},
      {R"({"type":"context_breakdown","contextWindow":1,"windowId":"w","windowNumber":4294967296,"reserve":"none","categories":[]})",
       "invalid value: integer, expected u32"},
      {R"({"type":"context_breakdown","contextWindow":1,"windowId":"w","windowNumber":1,"reserve":"none","categories":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"context_breakdown","contextWindow":1,"windowId":"w","windowNumber":1,"reserve":"none","categories":[],"hidden":{"count":2}})",
       "missing field `tokens`"},
      {R"({"type":"context_window_started","windowId":"w"})", "missing field `trigger`"},
      {R"({"type":"context_window_started","windowId":"w","trigger":"t","restored":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"context_window_started","windowId":"w","trigger":"t","recoveryReferences":[{"kind":"page"}]})",
       "unknown variant `page`, expected one of `note`, `history`"},
      {R"({"type":"context_window_started","windowId":"w","trigger":"t","recoveryReferences":[{"kind":"note","scope":"task","path":"p"}]})",
       "missing field `revision`"},
      {R"({"type":"context_compaction_failed","message":"m"})", "missing field `aborted`"},
      // Dialogs.
      {R"({"type":"permission_requested","requestId":"r","toolUseId":"r","toolName":"t","options":[]})",
       "missing field `input`"},
      {R"({"type":"permission_requested","requestId":"r","toolUseId":"r","toolName":"t","input":null,"options":[{"id":"o","label":"l","kind":"session","behavior":"allow"}]})",
       "unknown variant `session`, expected one of `once`, `session_rule`, `always_rule`, "
       "`always_directory`, `switch_mode`, `deny`"},
      {R"({"type":"permission_decided","requestId":"r","toolUseId":"r","behavior":"reject","label":"l"})",
       "unknown variant `reject`, expected `allow` or `deny`"},
      {R"({"type":"permission_decided","requestId":"r","toolUseId":"r","behavior":"deny","label":"l","automatic":null})",
       "invalid type: null, expected a boolean"},
      {R"(["questions_asked","r1","r1"])",
       "invalid length 2, expected struct variant "
       "AgentEventPayload::QuestionsAsked with 3 elements"},
      {R"({"type":"questions_asked","requestId":"r","toolUseId":"r","questions":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"questions_asked","requestId":"r","toolUseId":"r","questions":[{"question":"q","multiSelect":false,"options":[]}]})",
       "missing field `freeText`"},
      {R"({"type":"questions_asked","requestId":"r","requestId":"r","toolUseId":"r","questions":[]})",
       "duplicate field `requestId`"},
      // Subagents, workflows and jobs.
      {R"(["subagent_started","a","l"])",
       "invalid length 2, expected struct variant "
       "AgentEventPayload::SubagentStarted with 4 elements"},
      {R"({"type":"subagent_registry","kind":"entry","writing":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"subagent_registry","kind":"entry","turns":-1})",
       "invalid value: integer, expected u32"},
      {R"({"type":"subagent_registry","handle":null})", "missing field `kind`"},
      {R"({"type":"background_job","kind":"entry","exitCode":2147483648})",
       "invalid value: integer, expected i32"},
      {R"({"type":"workflow_armed","workflow":"w","rootModel":""})", "missing field `armed`"},
      // Memory, plan and next step.
      {R"({"type":"memory_loaded","hosted":true,"available":true,"scopes":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"memory_loaded","hosted":null,"available":true,"scopes":[]})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"memory_loaded","hosted":true,"available":true,"scopes":[{"scope":"s","initialized":null}]})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"plan_updated"})", "missing field `steps`"},
      {R"({"type":"plan_updated","steps":[{"content":"c","status":"done"}]})",
       "unknown variant `done`, expected one of `pending`, `in_progress`, `completed`"},
      {R"({"type":"next_step_offered","recap":"r","actions":[{"label":"l"}]})",
       "missing field `message`"},
      // Retry, error, trace and rewind.
      {R"({"type":"api_retry","attempt":4294967296,"maxRetries":1})",
       "invalid value: integer, expected u32"},
      {R"(["api_retry",1,2])",
       "invalid length 2, expected struct variant "
       "AgentEventPayload::ApiRetry with 4 elements"},
      {R"({"type":"error","source":"process","message":"x","fatal":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"error","source":{},"message":"x"})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"error","source":{"harness":null,"process":null},"message":"x"})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"error","source":"Harness","message":"x"})",
       "unknown variant `Harness`, expected one of `harness`, `parser`, `process`"},
      {R"({"type":"execution_trace","executionId":"e"})", "missing field `data`"},
      {R"({"type":"sandbox_rewind_requested","requestId":"r"})", "missing field `occurrence`"},
  };
  // Three things here are easy to break when a field is added. A field with a default, such as
  // `images` or `queued`, may be left out but may not be null. Key names match exactly, so `Model`
  // and `mcp_servers` count as unknown keys and the line still reads. A list of variants inside a
  // message is part of the text compared, so adding a variant to an enum changes the expected
  // message of its rows.
  for (const auto& c : cases) EXPECT_EQ(message_of(envelope(c.line)), c.message) << c.line;
}

// A map whose member value is neither null nor {} is refused; the exact
// wording of the expectation ("unit", "unit variant") is not pinned.
TEST(AgentEventLine, SingleKeyMapsTakeOnlyUnitValues) {
  // Names such as `process` or `error` can also be written as a map with that one key, whose value
  // holds nothing. The three rows put an integer, an array and a filled object there.
  const std::string cases[] = {
      R"({"type":"error","source":{"parser":1},"message":"x"})",
      R"({"type":"turn_completed","status":{"error":[]}})",
      R"({"type":"permission_decided","requestId":"r","toolUseId":"r","behavior":{"deny":{"a":1}},"label":"l"})",
  };
  for (const auto& payload : cases) {
    // Just the start of the message is compared, which leaves the rest of the wording free.
    EXPECT_TRUE(message_of(envelope(payload)).starts_with("invalid type: ")) << payload;
  }
}

TEST(AgentEventLine, StringsAreEscapedOnlyAsJsonRequires) {
  // A default event has the harness "pi" and `seq` 0, as the expected line shows; the fields set
  // here are the ones that would otherwise be empty.
  AgentEvent event;
  event.id = "i";
  event.session_id = "s";
  event.ts = "t";
  event.payload = payload::HostNotice{"a\"b\\c\nd\te\x1f\b\f\r é/"};
  EXPECT_EQ(
      serialize_agent_event(event),
      R"({"id":"i","sessionId":"s","harness":"pi","seq":0,"ts":"t","turnId":null,)"
      R"("subagent":null,"payload":{"type":"host_notice","text":"a\"b\\c\nd\te\u001f\b\f\r é/"}})");
}

TEST(AgentEventLine, InvalidUtf8IsReplacedSoTheLineReadsBack) {
  AgentEvent event;
  // Two kinds of damage: a four-byte character missing its last byte, and a byte that never occurs
  // in UTF-8.
  event.payload = payload::HostNotice{"ok \xF0\x9F\x98 end \xFF"};
  std::string line = serialize_agent_event(event);
  auto back = parse_agent_event(line);
  ASSERT_TRUE(back) << back.error().text();
  // The cut-off character becomes one replacement mark, not one for each of its three bytes, and
  // the text around it is kept.
  EXPECT_EQ(std::get<payload::HostNotice>(back->payload).text, "ok \uFFFD end \uFFFD");
}

TEST(AgentEventLine, FloatsAreShortestAndNonFiniteIsNull) {
  AgentEvent event;
  payload::UsageUpdate usage;
  // JSON has no way to write NaN or infinity, so the writer has to put something else in their
  // place.
  usage.cost_usd = std::numeric_limits<double>::quiet_NaN();
  usage.rate_limit = RateLimit{0.1, std::nullopt, std::nullopt, std::nullopt};
  ModelUsage per_model;
  per_model.model = "m";
  per_model.cost_usd = 2.0;
  usage.per_model = {per_model};
  event.payload = usage;
  std::string line = serialize_agent_event(event);
  // The three numbers show the rules: NaN becomes null, 0.1 is written with the fewest digits that
  // read back the same, and 2.0 keeps its ".0" so it still looks like a floating-point number. The
  // null can only be the total cost, since the cost per model is set to 2.0.
  EXPECT_NE(line.find(R"("costUsd":null,)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("usedPercent":0.1,)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("costUsd":2.0,)"), std::string::npos) << line;
  auto back = parse_agent_event(line);
  ASSERT_TRUE(back) << back.error().text();
  // The cost is optional, so the null reads back as no value and the NaN is lost.
  EXPECT_FALSE(std::get<payload::UsageUpdate>(back->payload).cost_usd);

  // A confidence that is not finite is written as null; the line still reads.
  event.payload = payload::TurnOutcome{"done", std::numeric_limits<double>::infinity()};
  line = serialize_agent_event(event);
  EXPECT_NE(line.find(R"("confidence":null)"), std::string::npos) << line;
  back = parse_agent_event(line);
  ASSERT_TRUE(back) << back.error().text();
  // `confidence` is required, and null for it reads as NaN, so the infinity written does not come
  // back as infinity. `isnan` is needed because NaN is not equal even to itself. Leaving the key
  // out is still refused, as the payload table shows.
  EXPECT_TRUE(std::isnan(std::get<payload::TurnOutcome>(back->payload).confidence));
}

// Builds arrays inside one another, closed properly: 2 gives "[[]]".
std::string nested_raw(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(AgentEventLine, NestingLimitHoldsOnHostileInput) {
  const std::string head =
      R"({"id":"e","sessionId":"s","harness":"pi","seq":1,"ts":"t","payload":{"type":"reasoning","text":"r"},"raw":)";
  // The envelope is the first level, so raw may nest 126 more.
  EXPECT_EQ(message_of(head + nested_raw(126) + "}"), "(read)");
  // One array more makes 128 levels. The text is well formed, so depth alone is the reason for the
  // refusal.
  EXPECT_EQ(message_of(head + nested_raw(127) + "}"), "recursion limit exceeded");
  // A million brackets that are never closed. Reading has to stop at the limit, before the depth
  // can use up the stack and before the missing ends are noticed.
  EXPECT_EQ(message_of(head + std::string(1'000'000, '[')), "recursion limit exceeded");
}

// A dialog's decision is stored: the transcript shows it after a reload.
TEST(AgentEventKinds, LiveOnlyKindsAreTheSix) {
  // Filled by asking `is_live_only` about real events, not by reading a list, so the test follows
  // what the function does.
  std::set<std::string_view> live;
  auto expected = std::set<std::string_view>{
      "delta",           "usage_update",         "context_breakdown",
      "questions_asked", "permission_requested", "model_request_started"};
  // The fixture test above makes sure that each kind occurs in the input log, and this file is its
  // written form, so a kind wrongly treated as live only would turn up here as well.
  for (const std::string& line : fixture_lines("all_kinds.expected.jsonl")) {
    auto event = parse_agent_event(line);
    ASSERT_TRUE(event);
    if (is_live_only(event->payload)) live.insert(payload_tag(event->payload));
  }
  // Comparing whole sets catches both mistakes: a live kind that would be stored, and a stored
  // kind that would be lost after a reload.
  EXPECT_EQ(live, expected);
}

TEST(AgentEventKinds, NameMatchersAreExact) {
  // A match returns the enum value, anything else an error listing all the accepted names in
  // order. Case counts: "Expired" and "Web" are refused although "expired" and "web" are names.
  EXPECT_EQ(sign_in_cause_variant("restored"), SignInCause::Restored);
  EXPECT_EQ(sign_in_cause_variant("Expired").error().text(),
            "unknown variant `Expired`, expected one of `expired`, `missing`, `unreachable`, "
            "`limit`, `restored`");
  EXPECT_EQ(tool_kind_variant("subagent_spawn"), ToolKind::SubagentSpawn);
  auto refused = tool_kind_variant("Web");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "unknown variant `Web`, expected one of `shell`, `file_read`, `file_edit`, `search`, "
            "`web`, `mcp`, `subagent_spawn`, `other`");
  // 42 is not one of the enum's values. The function must still return a name for it, so it falls
  // back to "other".
  EXPECT_EQ(tool_kind_name(static_cast<ToolKind>(42)), "other");
}

}  // namespace
}  // namespace quorvel::events
