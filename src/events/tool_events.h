// A tool call's two events: "tool_call_started" (which tool, of which kind,
// with which arguments) and "tool_call_completed" (what it returned), linked
// only by their `callId`. Also `ToolKind`, which the session index's turn-stop
// record shares. Plain values: copy and move freely, use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "events/json_value.h"
#include "events/message_events.h"
#include "events/schema_kit.h"

namespace quorvel::events {

// Declaration order is the order of `kToolKindNames`.
enum class ToolKind { Shell, FileRead, FileEdit, Search, Web, Mcp, SubagentSpawn, Other };

inline constexpr std::array<std::string_view, 8> kToolKindNames = {
    "shell", "file_read", "file_edit", "search", "web", "mcp", "subagent_spawn", "other"};

// The kind's name; a value outside the eight is written as "other".
std::string_view tool_kind_name(ToolKind kind);
// Exact, case-sensitive match of one of the eight names, else the reader's
// "unknown variant `{}`, expected one of ..." error.
Result<ToolKind> tool_kind_variant(std::string_view name);

constexpr auto json_schema(json::For<ToolKind>) {
  return schema::unit_enum<ToolKind>(kToolKindNames);
}

struct ToolResult {
  std::string text;
  bool is_error = false;
  std::optional<JsonValue> structured{};
  std::optional<std::int32_t> exit_code{};
  std::optional<std::uint64_t> duration_ms{};
  std::vector<ImageRef> images{};
  bool operator==(const ToolResult&) const = default;
};

constexpr auto json_schema(json::For<ToolResult>) {
  return json::record<ToolResult>("ToolResult", json::required("text", &ToolResult::text),
                                  json::defaulted("isError", &ToolResult::is_error),
                                  json::optional("structured", &ToolResult::structured),
                                  json::optional("exitCode", &ToolResult::exit_code),
                                  json::optional("durationMs", &ToolResult::duration_ms),
                                  json::defaulted("images", &ToolResult::images));
}

namespace payload {

struct ToolCallStarted {
  std::string call_id;
  std::string name;
  ToolKind tool_type = ToolKind::Other;
  // Any JSON value; null is a value here, not an absent one.
  JsonValue input{};
  std::optional<std::string> raw_input{};
  std::optional<std::string> title{};
  bool operator==(const ToolCallStarted&) const = default;
};

struct ToolCallCompleted {
  std::string call_id;
  ToolResult result;
  bool operator==(const ToolCallCompleted&) const = default;
};

constexpr auto json_schema(json::For<ToolCallStarted>) {
  return json::record<ToolCallStarted>("ToolCallStarted",
                                       json::required("callId", &ToolCallStarted::call_id),
                                       json::required("name", &ToolCallStarted::name),
                                       json::required("toolType", &ToolCallStarted::tool_type),
                                       json::required("input", &ToolCallStarted::input),
                                       json::optional("rawInput", &ToolCallStarted::raw_input),
                                       json::optional("title", &ToolCallStarted::title));
}

constexpr auto json_schema(json::For<ToolCallCompleted>) {
  return json::record<ToolCallCompleted>("ToolCallCompleted",
                                         json::required("callId", &ToolCallCompleted::call_id),
                                         json::required("result", &ToolCallCompleted::result));
}

}  // namespace payload
}  // namespace quorvel::events
