// The records nested in `pi`'s event lines: a conversation message
// (`PiMessage`, by role) with its content blocks, the token usage of an
// answer (`PiUsage`), one streamed step of an answer (`AssistantEvent`) with
// its finished tool call, the sender of a user message (`SentBy`) and the
// outcome of a compaction (`CompactionResult`).
//
// The host only reads these, as part of a `PiEvent` (harness/pi/pi_event.h).
// Readers are strict: a listed key given twice, a required key missing or a
// value of the wrong kind fails the record, and with it the whole line;
// unknown keys are skipped and unlisted tags select `Unknown`. Plain values:
// copy and move freely, read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_record.h"
#include "events/json_value.h"

namespace quorvel::pi {

// Any value, accepted and not kept; a second occurrence of its key still
// fails the record.
struct Skipped {
  bool operator==(const Skipped&) const = default;
};
Result<void> json_read(json::Value value, Skipped& out);
void json_write(json::Writer& writer, const Skipped& value);

// Any JSON number held as a double. Unlike the kit's double, null is refused.
struct Number {
  double value = 0;
  bool operator==(const Number&) const = default;
};
Result<void> json_read(json::Value value, Number& out);
void json_write(json::Writer& writer, const Number& value);

namespace block {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Thinking {
  std::string thinking;
  bool operator==(const Thinking&) const = default;
};
// Keeps the call's id and tool name; its arguments reach the host through
// the tool execution events.
struct ToolCall {
  std::string id;
  std::string name;
  Skipped arguments;
  bool operator==(const ToolCall&) const = default;
};
// Any other block (a picture, say); keeps nothing.
struct Unknown {
  bool operator==(const Unknown&) const = default;
};

constexpr auto json_schema(json::For<Text>) {
  return json::record<Text>("Text", json::defaulted("text", &Text::text)).without_array_form();
}
constexpr auto json_schema(json::For<Thinking>) {
  return json::record<Thinking>("Thinking", json::defaulted("thinking", &Thinking::thinking))
      .without_array_form();
}
constexpr auto json_schema(json::For<ToolCall>) {
  return json::record<ToolCall>("ToolCall", json::required("id", &ToolCall::id),
                                json::required("name", &ToolCall::name),
                                json::defaulted("arguments", &ToolCall::arguments))
      .without_array_form();
}
}  // namespace block

using ContentBlock = std::variant<block::Text, block::Thinking, block::ToolCall, block::Unknown>;

namespace block {
// Found by argument-dependent lookup in the alternatives' namespace.
constexpr auto json_schema(json::For<ContentBlock>) {
  return json::tagged<ContentBlock>("ContentBlock", "type",
                                    json::alternative<block::Text>("text", "Text"),
                                    json::alternative<block::Thinking>("thinking", "Thinking"),
                                    json::alternative<block::ToolCall>("toolCall", "ToolCall"),
                                    json::fallback<block::Unknown>("unknown", "Unknown"));
}
}  // namespace block

// A user message's content: a string (held as one text block) or an array
// of blocks. Anything else fails with "data did not match any variant of
// untagged enum Content".
struct Content {
  std::vector<ContentBlock> blocks;
  bool operator==(const Content&) const = default;
};
Result<void> json_read(json::Value value, Content& out);
void json_write(json::Writer& writer, const Content& value);

struct UsageCost {
  Number total;
  bool operator==(const UsageCost&) const = default;
};

constexpr auto json_schema(json::For<UsageCost>) {
  return json::record<UsageCost>("UsageCost", json::defaulted("total", &UsageCost::total))
      .without_array_form();
}

// The token usage that `pi` reports for one answer (not the agent event's
// `Usage`).
struct PiUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t reasoning = 0;
  std::uint64_t total_tokens = 0;
  UsageCost cost;
  bool operator==(const PiUsage&) const = default;
};

constexpr auto json_schema(json::For<PiUsage>) {
  return json::record<PiUsage>("Usage", json::defaulted("input", &PiUsage::input),
                               json::defaulted("output", &PiUsage::output),
                               json::defaulted("cacheRead", &PiUsage::cache_read),
                               json::defaulted("cacheWrite", &PiUsage::cache_write),
                               json::defaulted("reasoning", &PiUsage::reasoning),
                               json::defaulted("totalTokens", &PiUsage::total_tokens),
                               json::defaulted("cost", &PiUsage::cost))
      .without_array_form();
}

namespace message {
struct User {
  Content content;
  bool operator==(const User&) const = default;
};
struct Assistant {
  std::vector<ContentBlock> content;
  std::optional<std::string> stop_reason;
  std::optional<std::string> error_message;
  std::optional<PiUsage> usage;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  bool operator==(const Assistant&) const = default;
};
// The result's own content is not read.
struct ToolResult {
  std::string tool_call_id;
  bool is_error = false;
  bool operator==(const ToolResult&) const = default;
};
struct Unknown {
  bool operator==(const Unknown&) const = default;
};

constexpr auto json_schema(json::For<User>) {
  return json::record<User>("User", json::defaulted("content", &User::content))
      .without_array_form();
}
constexpr auto json_schema(json::For<Assistant>) {
  return json::record<Assistant>("Assistant", json::defaulted("content", &Assistant::content),
                                 json::optional("stopReason", &Assistant::stop_reason),
                                 json::optional("errorMessage", &Assistant::error_message),
                                 json::optional("usage", &Assistant::usage),
                                 json::optional("model", &Assistant::model),
                                 json::optional("provider", &Assistant::provider))
      .without_array_form();
}
constexpr auto json_schema(json::For<ToolResult>) {
  return json::record<ToolResult>("ToolResult",
                                  json::required("toolCallId", &ToolResult::tool_call_id),
                                  json::defaulted("isError", &ToolResult::is_error))
      .without_array_form();
}
}  // namespace message

// Tagged by "role".
using PiMessage =
    std::variant<message::User, message::Assistant, message::ToolResult, message::Unknown>;

namespace message {
constexpr auto json_schema(json::For<PiMessage>) {
  return json::tagged<PiMessage>("PiMessage", "role",
                                 json::alternative<message::User>("user", "User"),
                                 json::alternative<message::Assistant>("assistant", "Assistant"),
                                 json::alternative<message::ToolResult>("toolResult", "ToolResult"),
                                 json::fallback<message::Unknown>("unknown", "Unknown"));
}
}  // namespace message

// The finished call of a "toolcall_end" step; arguments are not kept.
struct ToolCallBlock {
  std::string id;
  std::string name;
  Skipped arguments;
  bool operator==(const ToolCallBlock&) const = default;
};

constexpr auto json_schema(json::For<ToolCallBlock>) {
  return json::record<ToolCallBlock>("ToolCallBlock", json::required("id", &ToolCallBlock::id),
                                     json::required("name", &ToolCallBlock::name),
                                     json::defaulted("arguments", &ToolCallBlock::arguments))
      .without_array_form();
}

// One streamed step of an answer; every step but `Unknown` names the
// content block it belongs to.
namespace step {
struct TextStart {
  std::uint32_t content_index = 0;
  bool operator==(const TextStart&) const = default;
};
struct TextDelta {
  std::uint32_t content_index = 0;
  std::string delta;
  bool operator==(const TextDelta&) const = default;
};
struct TextEnd {
  std::uint32_t content_index = 0;
  std::string content;
  bool operator==(const TextEnd&) const = default;
};
struct ThinkingStart {
  std::uint32_t content_index = 0;
  bool operator==(const ThinkingStart&) const = default;
};
struct ThinkingDelta {
  std::uint32_t content_index = 0;
  std::string delta;
  bool operator==(const ThinkingDelta&) const = default;
};
struct ThinkingEnd {
  std::uint32_t content_index = 0;
  std::string content;
  bool operator==(const ThinkingEnd&) const = default;
};
struct ToolcallStart {
  std::uint32_t content_index = 0;
  std::string id;
  std::string tool_name;
  bool operator==(const ToolcallStart&) const = default;
};
struct ToolcallDelta {
  std::uint32_t content_index = 0;
  std::string delta;
  bool operator==(const ToolcallDelta&) const = default;
};
struct ToolcallEnd {
  std::uint32_t content_index = 0;
  ToolCallBlock tool_call;
  bool operator==(const ToolcallEnd&) const = default;
};
struct Unknown {
  bool operator==(const Unknown&) const = default;
};

template <typename Step>
constexpr auto index_only(std::string_view name) {
  return json::record<Step>(name, json::required("contentIndex", &Step::content_index))
      .without_array_form();
}
template <typename Step>
constexpr auto with_delta(std::string_view name) {
  return json::record<Step>(name, json::required("contentIndex", &Step::content_index),
                            json::required("delta", &Step::delta))
      .without_array_form();
}
template <typename Step>
constexpr auto with_content(std::string_view name) {
  return json::record<Step>(name, json::required("contentIndex", &Step::content_index),
                            json::defaulted("content", &Step::content))
      .without_array_form();
}

constexpr auto json_schema(json::For<TextStart>) { return index_only<TextStart>("TextStart"); }
constexpr auto json_schema(json::For<TextDelta>) { return with_delta<TextDelta>("TextDelta"); }
constexpr auto json_schema(json::For<TextEnd>) { return with_content<TextEnd>("TextEnd"); }
constexpr auto json_schema(json::For<ThinkingStart>) {
  return index_only<ThinkingStart>("ThinkingStart");
}
constexpr auto json_schema(json::For<ThinkingDelta>) {
  return with_delta<ThinkingDelta>("ThinkingDelta");
}
constexpr auto json_schema(json::For<ThinkingEnd>) {
  return with_content<ThinkingEnd>("ThinkingEnd");
}
constexpr auto json_schema(json::For<ToolcallStart>) {
  return json::record<ToolcallStart>("ToolcallStart",
                                     json::required("contentIndex", &ToolcallStart::content_index),
                                     json::required("id", &ToolcallStart::id),
                                     json::required("toolName", &ToolcallStart::tool_name))
      .without_array_form();
}
constexpr auto json_schema(json::For<ToolcallDelta>) {
  return with_delta<ToolcallDelta>("ToolcallDelta");
}
constexpr auto json_schema(json::For<ToolcallEnd>) {
  return json::record<ToolcallEnd>("ToolcallEnd",
                                   json::required("contentIndex", &ToolcallEnd::content_index),
                                   json::required("toolCall", &ToolcallEnd::tool_call))
      .without_array_form();
}
}  // namespace step

using AssistantEvent =
    std::variant<step::TextStart, step::TextDelta, step::TextEnd, step::ThinkingStart,
                 step::ThinkingDelta, step::ThinkingEnd, step::ToolcallStart, step::ToolcallDelta,
                 step::ToolcallEnd, step::Unknown>;

namespace step {
constexpr auto json_schema(json::For<AssistantEvent>) {
  return json::tagged<AssistantEvent>(
      "AssistantEvent", "type", json::alternative<TextStart>("text_start", "TextStart"),
      json::alternative<TextDelta>("text_delta", "TextDelta"),
      json::alternative<TextEnd>("text_end", "TextEnd"),
      json::alternative<ThinkingStart>("thinking_start", "ThinkingStart"),
      json::alternative<ThinkingDelta>("thinking_delta", "ThinkingDelta"),
      json::alternative<ThinkingEnd>("thinking_end", "ThinkingEnd"),
      json::alternative<ToolcallStart>("toolcall_start", "ToolcallStart"),
      json::alternative<ToolcallDelta>("toolcall_delta", "ToolcallDelta"),
      json::alternative<ToolcallEnd>("toolcall_end", "ToolcallEnd"),
      json::fallback<Unknown>("unknown", "Unknown"));
}
}  // namespace step

// Who sent a user message from the web.
struct SentBy {
  std::string via;
  std::string member;
  std::string client_message_id;
  bool operator==(const SentBy&) const = default;
};

constexpr auto json_schema(json::For<SentBy>) {
  return json::record<SentBy>("SentBy", json::required("via", &SentBy::via),
                              json::required("member", &SentBy::member),
                              json::required("clientMessageId", &SentBy::client_message_id))
      .without_array_form();
}

struct CompactionResult {
  std::optional<std::uint64_t> tokens_before;
  std::optional<std::uint64_t> estimated_tokens_after;
  // What the summary's producer kept beside it, unread here (any JSON).
  events::JsonValue details;
  bool operator==(const CompactionResult&) const = default;
};

constexpr auto json_schema(json::For<CompactionResult>) {
  return json::record<CompactionResult>(
             "CompactionResult", json::optional("tokensBefore", &CompactionResult::tokens_before),
             json::optional("estimatedTokensAfter", &CompactionResult::estimated_tokens_after),
             json::defaulted("details", &CompactionResult::details))
      .without_array_form();
}

// `read_compaction_result`: the "result" member of a "compaction_end" line
// (never null: the event reader turns null into no result first).
Result<CompactionResult> read_compaction_result(json::Value value);

}  // namespace quorvel::pi
