// A live session's turn record: whether a turn is open, the status last
// announced for it, when the agent was last heard, the tool calls in flight,
// the busy subagents and background jobs, and how the last turn stopped.
// Every event of the session folds into it; sending a prompt opens a turn,
// the agent's end closes it.
//
// Threads: the functions are pure; the record's owner guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "events/agent_event.h"
#include "store/session_index_item.h"

namespace quorvel::session {

using SteadyTime = std::chrono::steady_clock::time_point;

struct OpenToolCall {
  std::string subject;
  events::ToolKind kind = events::ToolKind::Other;
};

struct TurnState {
  bool turn_open = false;
  store::SessionStatus announced = store::SessionStatus::Idle;
  std::optional<SteadyTime> last_heard;
  std::uint32_t tools_running = 0;
  std::map<std::string, OpenToolCall> open_tool_calls;
  std::optional<store::StopTool> last_failed_tool;
  std::optional<store::TurnStop> pending_stop;
  std::set<std::string> busy_subagents;
  std::set<std::string> running_jobs;
  // An event of the open turn could not be stored; whether the session was told.
  bool history_unsaved = false;
  bool unsaved_said = false;

  bool busy() const { return turn_open || !busy_subagents.empty() || !running_jobs.empty(); }
};

enum class TurnClose { kAborted, kExited };

// Trims white space at both ends; longer than `n` characters (code points),
// the first `n`, trimmed at their end, and "…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t n);

// The title, else the input's "path", "file_path", "url", "pattern" or
// "command" text, else the tool's name.
std::string tool_call_subject(const events::payload::ToolCallStarted& call);

// Folds an event of the session's own agent into the state.
void fold_turn_event(TurnState& state, const events::AgentEventPayload& payload);

// For every event (subagents' too): the status to announce, when it changed.
std::optional<store::SessionStatus> session_status_transition(
    TurnState& state, const events::AgentEventPayload& payload, SteadyTime now);

// Closes an open turn as aborted or exited; the status to announce, if any.
std::optional<store::SessionStatus> close_turn_state(TurnState& state, TurnClose how);

}  // namespace quorvel::session
