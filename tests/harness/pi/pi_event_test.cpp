#include "harness/pi/pi_event.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::pi {
namespace {

// A line that must fail, the start of the reader's sentence, and whether
// the fault is the object's own (which carries its position; a payload
// field's fault is the message alone).
struct Refusal {
  std::string line;
  std::string message;
  bool positioned = false;
};

TEST(DeserializePiEvent, RefusesFaultyLinesWithTheReadersSentence) {
  const Refusal cases[] = {
      // The line and its tag.
      {"", "EOF while parsing a value", true},
      {"   ", "EOF while parsing a value", true},
      {"null", "invalid type: null, expected internally tagged enum PiEvent", true},
      {"\"agent_start\"", "invalid type: string, expected internally tagged enum PiEvent", true},
      {"{}", "missing field `type`", true},
      {"{\"type\":\"agent_start\",\"type\":\"agent_end\"}", "duplicate field `type`", true},
      {"{\"type\":3}", "invalid type: integer, expected variant identifier", true},
      {"{\"type\":\"agent_start\"} {}", "trailing characters", true},
      // Payload fields.
      {"{\"type\":\"extension_ui_request\",\"id\":\"r1\"}", "missing field `method`"},
      {"{\"type\":\"tool_execution_end\",\"toolCallId\":\"c\",\"toolName\":\"t\",\"isError\":null}",
       "invalid type: null, expected a boolean"},
      {"{\"type\":\"queue_update\",\"steering\":null}", "invalid type: null, expected a sequence"},
      {"{\"type\":\"auto_retry_start\",\"attempt\":-1}", "invalid value: integer"},
      {"{\"type\":\"auto_retry_start\",\"attempt\":4294967296}", "invalid value: integer"},
      {"{\"type\":\"model_changed\",\"model\":\"a\",\"model\":\"b\"}", "duplicate field `model`"},
      {"{\"type\":\"model_changed\",\"model\":{}}", "invalid type: map, expected a string"},
      {"{\"type\":\"context_window_started\",\"windowId\":\"w\"}", "missing field `trigger`"},
      {"{\"type\":\"context_window_started\",\"windowId\":\"w\",\"trigger\":\"t\","
       "\"recoveryReferences\":null}",
       "invalid type: null, expected a sequence"},
      {"{\"type\":\"message_update\",\"message\":{}}", "missing field `assistantMessageEvent`"},
      {"{\"type\":\"response\",\"command\":\"x\"}", "missing field `success`"},
      {"{\"type\":\"tool_execution_start\",\"toolName\":\"t\"}", "missing field `toolCallId`"},
      // Messages.
      {"{\"type\":\"message_start\",\"message\":{}}", "missing field `role`"},
      {"{\"type\":\"message_start\",\"message\":{\"role\":\"user\",\"role\":\"user\"}}",
       "duplicate field `role`"},
      {"{\"type\":\"message_start\",\"message\":{\"role\":\"user\",\"content\":42}}",
       "data did not match any variant of untagged enum Content"},
      {"{\"type\":\"message_start\",\"message\":{\"role\":\"user\",\"content\":null}}",
       "data did not match any variant of untagged enum Content"},
      {"{\"type\":\"message_start\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":"
       "\"toolCall\",\"name\":\"n\"}]}}",
       "data did not match any variant of untagged enum Content"},
      {"{\"type\":\"message_start\",\"message\":{\"role\":\"assistant\",\"content\":\"hi\"}}",
       "invalid type: string, expected a sequence"},
      {"{\"type\":\"message_start\",\"message\":{\"role\":\"assistant\",\"content\":[{\"text\":"
       "\"x\"}]}}",
       "missing field `type`"},
      {"{\"type\":\"message_start\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":"
       "\"toolCall\",\"id\":\"c\"}]}}",
       "missing field `name`"},
      {"{\"type\":\"message_end\",\"message\":{\"role\":\"assistant\",\"usage\":{\"input\":null}}}",
       "invalid type: null, expected u64"},
      {"{\"type\":\"message_end\",\"message\":{\"role\":\"assistant\",\"usage\":{\"input\":-1}}}",
       "invalid value: integer"},
      {"{\"type\":\"message_end\",\"message\":{\"role\":\"assistant\",\"usage\":{\"input\":10.5}}}",
       "invalid type: floating point, expected u64"},
      {"{\"type\":\"message_end\",\"message\":{\"role\":\"assistant\",\"usage\":3}}",
       "invalid type: integer, expected struct Usage"},
      {"{\"type\":\"message_end\",\"message\":{\"role\":\"assistant\",\"usage\":{\"cost\":null}}}",
       "invalid type: null, expected struct UsageCost"},
      {"{\"type\":\"message_end\",\"message\":{\"role\":\"assistant\",\"usage\":{\"cost\":{"
       "\"total\":"
       "null}}}}",
       "invalid type: null, expected f64"},
      {"{\"type\":\"message_end\",\"message\":{\"role\":\"assistant\",\"usage\":{},\"usage\":{}}}",
       "duplicate field `usage`"},
      {"{\"type\":\"message_end\",\"message\":{\"role\":\"toolResult\"}}",
       "missing field `toolCallId`"},
      {"{\"type\":\"message_end\",\"message\":{\"role\":\"toolResult\",\"toolCallId\":\"c\","
       "\"isError\":null}}",
       "invalid type: null, expected a boolean"},
      {"{\"type\":\"message_end\",\"message\":{\"role\":\"user\"},\"sentBy\":{\"via\":\"web\","
       "\"member\":\"m\"}}",
       "missing field `clientMessageId`"},
      // Streamed steps.
      {"{\"type\":\"message_update\",\"assistantMessageEvent\":{\"type\":\"toolcall_start\"}}",
       "missing field `contentIndex`"},
      {"{\"type\":\"message_update\",\"assistantMessageEvent\":{\"type\":\"toolcall_start\","
       "\"contentIndex\":4294967296,\"id\":\"c\",\"toolName\":\"t\"}}",
       "invalid value: integer"},
      {"{\"type\":\"message_update\",\"assistantMessageEvent\":{\"type\":\"text_delta\","
       "\"contentIndex\":0}}",
       "missing field `delta`"},
      {"{\"type\":\"message_update\",\"assistantMessageEvent\":{\"type\":\"toolcall_end\","
       "\"contentIndex\":0,\"toolCall\":{\"id\":\"c\",\"name\":\"n\",\"arguments\":1,"
       "\"arguments\":2}}}",
       "duplicate field `arguments`"},
      {"{\"type\":\"message_update\",\"assistantMessageEvent\":{\"contentIndex\":0}}",
       "missing field `type`"},
      {"{\"type\":\"compaction_end\",\"result\":{\"tokensBefore\":-3}}", "invalid value: integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto read = deserialize_pi_event(c.line);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().text().starts_with(c.message)) << read.error().text();
    EXPECT_EQ(read.error().text().find(" at line ") != std::string::npos, c.positioned)
        << read.error().text();
  }
  const auto missing = deserialize_pi_event("{\"type\":\"extension_ui_request\",\"id\":\"r1\"}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `method`");
}

TEST(DeserializePiEvent, FillsAbsentFieldsAndSkipsWhatItDoesNotList) {
  using namespace event;
  // The tag may come last; extra members are ignored; absent raw values are null.
  auto start = deserialize_pi_event(
      "{\"toolCallId\":\"c1\",\"toolName\":\"bash\",\"extra\":[1],\"type\":\"tool_execution_"
      "start\"}");
  ASSERT_TRUE(start.has_value()) << start.error().text();
  const auto& tool = std::get<ToolExecutionStart>(*start);
  EXPECT_EQ(tool.tool_call_id, "c1");
  EXPECT_TRUE(tool.args.is_null());

  EXPECT_TRUE(std::holds_alternative<AgentStart>(
      *deserialize_pi_event("{\"type\":\"agent_start\",\"aborted\":\"what\"}")));
  // Tags are exact; anything else is Unknown whatever it holds.
  for (const char* line :
       {"{\"type\":\"Agent_start\",\"x\":1}", "{\"type\":\"later_kind\",\"id\":3}"}) {
    auto read = deserialize_pi_event(line);
    ASSERT_TRUE(read.has_value()) << line;
    EXPECT_TRUE(std::holds_alternative<Unknown>(*read)) << line;
  }

  auto ui = deserialize_pi_event(
      "{\"type\":\"extension_ui_request\",\"id\":\"r\",\"method\":\"select\"}");
  ASSERT_TRUE(ui.has_value());
  const auto& request = std::get<ExtensionUiRequest>(*ui);
  EXPECT_FALSE(request.title || request.message || request.options);

  auto end = deserialize_pi_event(
      "{\"type\":\"tool_execution_end\",\"toolCallId\":\"c\",\"toolName\":\"t\"}");
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(std::get<ToolExecutionEnd>(*end).is_error);
  EXPECT_TRUE(std::get<ToolExecutionEnd>(*end).result.is_null());

  auto queue = deserialize_pi_event("{\"type\":\"queue_update\"}");
  ASSERT_TRUE(queue.has_value());
  EXPECT_TRUE(std::get<QueueUpdate>(*queue).steering.empty());

  // A turn's end keeps only whether it had a message.
  EXPECT_FALSE(std::get<TurnEnd>(*deserialize_pi_event("{\"type\":\"turn_end\",\"message\":null}"))
                   .message.present);
  EXPECT_TRUE(std::get<TurnEnd>(*deserialize_pi_event("{\"type\":\"turn_end\",\"message\":0}"))
                  .message.present);

  auto retry = deserialize_pi_event("{\"type\":\"auto_retry_start\",\"attempt\":null}");
  ASSERT_TRUE(retry.has_value());
  EXPECT_FALSE(std::get<AutoRetryStart>(*retry).attempt);

  auto window = deserialize_pi_event(
      "{\"type\":\"context_window_started\",\"windowId\":\"w\",\"trigger\":\"t\"}");
  ASSERT_TRUE(window.has_value());
  ContextWindowState state;
  state.window_id = "w";
  state.trigger = "t";
  EXPECT_EQ(std::get<ContextWindowStarted>(*window), state);

  auto compaction = deserialize_pi_event("{\"type\":\"compaction_end\",\"result\":null}");
  ASSERT_TRUE(compaction.has_value());
  EXPECT_EQ(std::get<CompactionEnd>(*compaction), CompactionEnd{});
}

TEST(DeserializePiEvent, ReadsMessagesBlocksUsageAndSteps) {
  using namespace event;
  const auto message_of = [](const std::string& message_json) {
    auto read = deserialize_pi_event("{\"type\":\"message_end\",\"message\":" + message_json + "}");
    EXPECT_TRUE(read.has_value()) << message_json << ": " << read.error().text();
    return std::get<MessageEnd>(*read).message;
  };
  // A user's string content is one text block; an empty array or none, no blocks.
  EXPECT_EQ(
      std::get<message::User>(message_of("{\"role\":\"user\",\"content\":\"hi\"}")).content.blocks,
      std::vector<ContentBlock>{block::Text{"hi"}});
  EXPECT_TRUE(std::get<message::User>(message_of("{\"role\":\"user\",\"content\":[]}"))
                  .content.blocks.empty());
  EXPECT_TRUE(std::get<message::User>(message_of("{\"role\":\"user\"}")).content.blocks.empty());

  EXPECT_EQ(std::get<message::Assistant>(message_of("{\"role\":\"assistant\",\"usage\":null}")),
            message::Assistant{});
  const auto assistant = std::get<message::Assistant>(message_of(
      "{\"role\":\"assistant\",\"content\":[{\"type\":\"text\"},{\"type\":\"image\",\"data\":\"x\"}"
      ","
      "{\"type\":\"thinking\",\"thinking\":\"t\"},{\"type\":\"toolCall\",\"id\":\"c\",\"name\":"
      "\"n\","
      "\"arguments\":{\"a\":1}}],\"usage\":{\"cost\":{\"input\":3}},\"stopReason\":\"stop\"}"));
  EXPECT_EQ(assistant.content,
            (std::vector<ContentBlock>{block::Text{""}, block::Unknown{}, block::Thinking{"t"},
                                       block::ToolCall{"c", "n", {}}}));
  ASSERT_TRUE(assistant.usage);
  EXPECT_EQ(*assistant.usage, PiUsage{});
  EXPECT_EQ(assistant.stop_reason, "stop");

  const auto usage =
      std::get<message::Assistant>(message_of("{\"role\":\"assistant\",\"usage\":{\"input\":10,"
                                              "\"totalTokens\":18446744073709551615,"
                                              "\"cost\":{\"total\":1}}}"))
          .usage;
  EXPECT_EQ(usage->input, 10u);
  EXPECT_EQ(usage->total_tokens, 18446744073709551615ull);
  EXPECT_EQ(usage->cost.total.value, 1.0);

  EXPECT_EQ(std::get<message::ToolResult>(
                message_of("{\"role\":\"toolResult\",\"toolCallId\":\"c\",\"content\":5}")),
            (message::ToolResult{"c", false}));
  EXPECT_TRUE(
      std::holds_alternative<message::Unknown>(message_of("{\"role\":\"system\",\"content\":5}")));

  const auto step_of = [](const std::string& step_json) {
    auto read = deserialize_pi_event(
        "{\"type\":\"message_update\",\"assistantMessageEvent\":" + step_json + "}");
    EXPECT_TRUE(read.has_value()) << step_json << ": " << read.error().text();
    return std::get<MessageUpdate>(*read).assistant_message_event;
  };
  EXPECT_EQ(step_of("{\"type\":\"text_end\",\"contentIndex\":1}"),
            AssistantEvent(step::TextEnd{1, ""}));
  EXPECT_EQ(step_of("{\"type\":\"toolcall_end\",\"contentIndex\":2,\"toolCall\":{\"id\":\"c\","
                    "\"name\":\"n\",\"arguments\":[true]}}"),
            AssistantEvent(step::ToolcallEnd{2, ToolCallBlock{"c", "n", {}}}));
  EXPECT_EQ(step_of("{\"type\":\"redacted_thinking\"}"), AssistantEvent(step::Unknown{}));
  EXPECT_EQ(step_of("{\"type\":\"text_delta\",\"delta\":\"a\",\"contentIndex\":2,\"partial\":{}}"),
            AssistantEvent(step::TextDelta{2, "a"}));

  auto sent = deserialize_pi_event(
      "{\"type\":\"message_end\",\"message\":{\"role\":\"user\"},\"sentBy\":{\"via\":\"web\","
      "\"member\":\"ana\",\"clientMessageId\":\"m1\",\"x\":0}}");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(std::get<MessageEnd>(*sent).sent_by, (SentBy{"web", "ana", "m1"}));
}

TEST(DeserializePiEvent, KeepsRawValuesWithSortedMembers) {
  auto read = deserialize_pi_event(
      "{\"type\":\"tool_execution_end\",\"toolCallId\":\"c\",\"toolName\":\"t\","
      "\"result\":{\"z\":1,\"a\":{\"y\":2,\"b\":[3]}},\"isError\":true}");
  ASSERT_TRUE(read.has_value());
  const auto& end = std::get<event::ToolExecutionEnd>(*read);
  EXPECT_EQ(end.result.dump(), "{\"a\":{\"b\":[3],\"y\":2},\"z\":1}");
  EXPECT_TRUE(end.is_error);
  EXPECT_EQ(pi_event_tag(*read), "tool_execution_end");
}

}  // namespace
}  // namespace quorvel::pi
