/*
 * Folds agent events into a TurnState in two separate passes. fold_turn_event tracks tool calls
 * and builds the pending stop, while session_status_transition tracks the open turn, busy
 * subagents and running jobs and reports status changes. close_turn_state ends the record when no
 * completion event will, reusing the same completion fold.
 */
#include "session/turn_state.h"

#include "base/text.h"

namespace quorvel::session {

namespace payload = events::payload;

// The ellipsis comes on top of the limit, so a cut result can have n + 1 characters. With n = 6,
// "hello world" is cut to "hello ", trimmed to "hello" and returned as "hello…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t n) {
  auto trimmed = text::trim(text);
  if (text::count_chars(trimmed) <= n) return std::string(trimmed);
  std::string cut(text::trim_end(text::take_chars(trimmed, n)));
  cut += "\u2026";
  return cut;
}

std::string tool_call_subject(const payload::ToolCallStarted& call) {
  // The title is trimmed only for the test and returned as it stands; fold_turn_event trims it
  // when it shortens the subject.
  if (call.title && !text::trim(*call.title).empty()) return *call.title;
  if (call.input.is_object()) {
    for (const char* key : {"path", "file_path", "url", "pattern"}) {
      auto found = call.input.find(key);
      if (found != call.input.end() && found->is_string()) return found->get<std::string>();
    }
    auto command = call.input.find("command");
    if (command != call.input.end() && command->is_string()) return command->get<std::string>();
  }
  return call.name;
}

namespace {

bool reads_only(events::ToolKind kind) {
  return kind == events::ToolKind::FileRead || kind == events::ToolKind::Search ||
         kind == events::ToolKind::Web;
}

void fold_turn_completed(TurnState& state, const payload::TurnCompleted& done) {
  state.tools_running = 0;
  std::optional<store::StopTool> open_tool;
  // This search must run before the map is cleared. The map is ordered by call id, so with several
  // candidates the lowest id is taken, not the earliest start. Calls that only read are passed
  // over.
  for (auto& [id, call] : state.open_tool_calls) {
    if (!reads_only(call.kind)) {
      open_tool = store::StopTool{call.subject, call.kind};
      break;
    }
  }
  state.open_tool_calls.clear();
  store::TurnStop stop;
  stop.status = done.status == events::TurnStatus::Error ? store::TurnStopStatus::Error
                                                         : store::TurnStopStatus::Success;
  stop.stop_reason = done.stop_reason;
  if (done.final_text) stop.text = truncate_with_ellipsis(*done.final_text, 280);
  stop.open_tool = std::move(open_tool);
  // Taking the value out also clears it, so the next turn does not inherit this turn's failure.
  stop.failed_tool = std::exchange(state.last_failed_tool, std::nullopt);
  state.pending_stop = std::move(stop);
}

}  // namespace

void fold_turn_event(TurnState& state, const events::AgentEventPayload& event) {
  if (auto* started = std::get_if<payload::ToolCallStarted>(&event)) {
    ++state.tools_running;
    state.open_tool_calls[started->call_id] =
        OpenToolCall{truncate_with_ellipsis(tool_call_subject(*started), 80), started->tool_type};
  } else if (auto* completed = std::get_if<payload::ToolCallCompleted>(&event)) {
    // The counter is unsigned; the guard keeps a completion without a counted start from wrapping
    // it below zero.
    if (state.tools_running > 0) --state.tools_running;
    std::optional<OpenToolCall> call;
    if (auto found = state.open_tool_calls.find(completed->call_id);
        found != state.open_tool_calls.end()) {
      call = std::move(found->second);
      state.open_tool_calls.erase(found);
    }
    // The record describes the latest completed call only: a later success clears it, and so does
    // an error whose start is not in the map, since no subject is known for it.
    if (completed->result.is_error && call) {
      state.last_failed_tool = store::StopTool{call->subject, call->kind};
    } else {
      state.last_failed_tool.reset();
    }
  } else if (auto* done = std::get_if<payload::TurnCompleted>(&event)) {
    fold_turn_completed(state, *done);
  }
}

std::optional<store::SessionStatus> session_status_transition(
    TurnState& state, const events::AgentEventPayload& event, SteadyTime now) {
  state.last_heard = now;
  std::optional<store::SessionStatus> candidate;
  if (std::holds_alternative<payload::TurnStarted>(event)) {
    state.turn_open = true;
    candidate = store::SessionStatus::InProgress;
  } else if (std::holds_alternative<payload::TurnCompleted>(event)) {
    state.turn_open = false;
    // Jobs and subagents still running do not delay this status; TurnState::busy() is what takes
    // them into account.
    candidate = store::SessionStatus::Completed;
  } else if (auto* registry = std::get_if<payload::SubagentRegistry>(&event)) {
    if (registry->kind == "reset") {
      state.busy_subagents.clear();
    } else if (registry->handle && registry->state) {
      if (*registry->state == "busy" || *registry->state == "starting") {
        state.busy_subagents.insert(*registry->handle);
      } else {
        state.busy_subagents.erase(*registry->handle);
      }
    }
  } else if (auto* job = std::get_if<payload::BackgroundJob>(&event)) {
    if (job->kind == "reset") {
      state.running_jobs.clear();
    } else if (job->id && job->state) {
      if (*job->state == "running") {
        state.running_jobs.insert(*job->id);
      } else {
        state.running_jobs.erase(*job->id);
      }
    }
  }
  // Repeats are silent: of two turn starts in a row, the first returns InProgress and the second
  // none.
  if (!candidate || *candidate == state.announced) return std::nullopt;
  state.announced = *candidate;
  return candidate;
}

std::optional<store::SessionStatus> close_turn_state(TurnState& state, TurnClose how) {
  // An open turn is folded as an error first, so that pending_stop can still take the open and
  // failed tools before the lines below clear them. Without an open turn, pending_stop is left as
  // it was.
  if (state.turn_open) {
    payload::TurnCompleted synthetic;
    synthetic.status = events::TurnStatus::Error;
    synthetic.stop_reason = how == TurnClose::kAborted ? "aborted" : "exited";
    fold_turn_completed(state, synthetic);
  }
  state.turn_open = false;
  state.tools_running = 0;
  state.open_tool_calls.clear();
  state.busy_subagents.clear();
  state.running_jobs.clear();
  state.last_failed_tool.reset();
  // An abort changes only InProgress, to Completed. An exit turns any status but Failed into
  // Failed, even Idle or Completed.
  if (how == TurnClose::kAborted) {
    if (state.announced != store::SessionStatus::InProgress) return std::nullopt;
    state.announced = store::SessionStatus::Completed;
    return state.announced;
  }
  if (state.announced == store::SessionStatus::Failed) return std::nullopt;
  state.announced = store::SessionStatus::Failed;
  return state.announced;
}

}  // namespace quorvel::session
