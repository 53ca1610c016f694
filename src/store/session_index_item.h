// `SessionIndexItem`: one row of the session index, everything known about a
// session without reading its event log (identity, where it works, model
// settings, status, how its last turn ended, the user's flags), with its
// nested `TurnStop` and `StopTool` records and the value sets they use. The
// same JSON object form is stored in "index.json" and sent to the interface.
// Keys that the row does not know are kept in `extra` and written back after
// the known ones, in byte order. Plain values and pure functions: copy freely
// and call from any thread.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "events/agent_event.h"
#include "events/json_value.h"
#include "events/tool_events.h"
#include "store/effort.h"
#include "store/permission_mode.h"

namespace quorvel::store {

using events::HarnessKind;
using events::ToolKind;

enum class SessionStatus { Idle, InProgress, Completed, Failed };
inline constexpr std::array<std::string_view, 4> kSessionStatusNames = {"idle", "in_progress",
                                                                        "completed", "failed"};

enum class TurnStopStatus { Success, Error };
inline constexpr std::array<std::string_view, 2> kTurnStopStatusNames = {"success", "error"};

std::string_view session_status_name(SessionStatus status);

// The harness's word as a new text.
std::string harness_kind_text(const HarnessKind& harness);

// A tool call named in a turn's stop record.
struct StopTool {
  std::string label;
  ToolKind tool_type = ToolKind::Other;
  bool operator==(const StopTool&) const = default;
};

// How a session's last turn ended.
struct TurnStop {
  TurnStopStatus status = TurnStopStatus::Success;
  std::optional<std::string> stop_reason;
  std::optional<std::string> text;
  // The tool call still open when the turn stopped.
  std::optional<StopTool> open_tool;
  std::optional<StopTool> failed_tool;
  bool operator==(const TurnStop&) const = default;
};

struct SessionIndexItem {
  std::string session_id;
  HarnessKind harness;
  // The directory the session's agent works in.
  std::string cwd;
  std::string project_path;
  std::optional<std::string> branch;
  // The session's managed worktree, a single path component.
  std::optional<std::string> worktree_name;
  bool worktree_removed = false;
  std::string title;
  // Empty when no model was chosen.
  std::string model;
  std::optional<Effort> effort;
  // In the index file, a level above "max" (see `encode_effort_above`).
  std::optional<std::string> effort_above;
  PermissionMode permission_mode = PermissionMode::kAuto;
  bool fast = false;
  SessionStatus status = SessionStatus::Idle;
  std::optional<TurnStop> stop;
  std::optional<std::string> fork_from;
  std::optional<std::string> thread_id;
  // Timestamp texts as given; byte order is time order for `now_iso8601` texts.
  std::string created;
  std::string modified;
  bool archived = false;
  bool pinned = false;
  // Keys this version does not know, with their values, in byte order of keys.
  std::map<std::string, events::JsonValue> extra;
  bool operator==(const SessionIndexItem&) const = default;
};

// A deep copy, nested records and extra keys included.
SessionIndexItem clone_session_item(const SessionIndexItem& item);

// Before a row is written to the index file: "ultra" becomes "max" with
// `effortAbove` "ultra"; an `effortAbove` is kept only beside "max" and only
// when it names no level this version knows (a newer version's level).
void encode_effort_above(SessionIndexItem& item);
// After a row is read from the index file: "max" with a known level in
// `effortAbove` becomes that level; any other `effortAbove` beside "max" is
// kept, and beside anything else dropped.
void restore_effort_above(SessionIndexItem& item);

// Readers of the parts: an effort word (unknown words are the reader's
// "unknown variant" error), and an effort word or null.
Result<void> deserialize_effort(json::Value value, Effort& out);
Result<void> deserialize_opt_effort(json::Value value, std::optional<Effort>& out);

// Value sets as JSON words.

constexpr auto json_schema(json::For<SessionStatus>) {
  return json::string_enum<SessionStatus>("SessionStatus",
                                          {{SessionStatus::Idle, kSessionStatusNames[0]},
                                           {SessionStatus::InProgress, kSessionStatusNames[1]},
                                           {SessionStatus::Completed, kSessionStatusNames[2]},
                                           {SessionStatus::Failed, kSessionStatusNames[3]}});
}

constexpr auto json_schema(json::For<TurnStopStatus>) {
  return json::string_enum<TurnStopStatus>("TurnStopStatus",
                                           {{TurnStopStatus::Success, kTurnStopStatusNames[0]},
                                            {TurnStopStatus::Error, kTurnStopStatusNames[1]}});
}

// Unknown keys inside `stop` and its tools are skipped and not kept.
constexpr auto json_schema(json::For<StopTool>) {
  return json::record<StopTool>("StopTool", json::required("label", &StopTool::label),
                                json::required("toolType", &StopTool::tool_type));
}

constexpr auto json_schema(json::For<TurnStop>) {
  return json::record<TurnStop>("TurnStop", json::required("status", &TurnStop::status),
                                json::optional("stopReason", &TurnStop::stop_reason),
                                json::optional("text", &TurnStop::text),
                                json::optional("openTool", &TurnStop::open_tool),
                                json::optional("failedTool", &TurnStop::failed_tool));
}

// A row is an object only; its known keys are read strictly (a key given
// twice, a missing required key, a wrong type or an unknown word fails the
// row with the reader's message), every other key goes to `extra`.
Result<void> json_read(json::Value value, SessionIndexItem& out);
void json_write(json::Writer& writer, const SessionIndexItem& item);

// One compact JSON object: the known keys in declaration order with their
// omissions, then the extra keys in ascending byte order. Never fails.
std::string serialize_session_index_item(const SessionIndexItem& item);
void serialize_session_index_item_into(std::string& out, const SessionIndexItem& item);

// Reads one row from a whole JSON text.
Result<SessionIndexItem> parse_session_index_item(std::string_view text);

}  // namespace quorvel::store
