// A session's status: the row's status and last stop written and announced
// as "session_status", a prompt's turn marked open, and a completed session
// settled as idle.
#include <mutex>

#include "base/json_codec.h"
#include "base/log.h"
#include "session/log_targets.h"
#include "session/session_manager.h"
#include "session/session_runtime.h"
#include "store/session_index_updates.h"

namespace quorvel::session {

using nlohmann::ordered_json;

// Best effort: a failed write is logged and not returned, so the caller carries on without
// learning that the row kept its old stop.
void write_turn_stop(store::SessionIndexStore& index, std::string_view session_id,
                     store::TurnStop stop) {
  auto written = change_row(index, session_id, [&](store::SessionIndexItem& row) {
    // An equal stop leaves the row untouched and reports no change.
    if (row.stop == stop) return false;
    row.stop = std::move(stop);
    return true;
  });
  if (!written) log::error(kSessionLogTarget, "[stop write err] {}", written.error().chain());
}

// Never waits for the turn mutex. A caller that finds it taken gets kHeld, which says nothing
// about whether the turn is busy. local_agent_work asks this with the registry lock held, so
// blocking on one session here would stall the whole registry.
LiveWork try_live_work(std::mutex& turn_mutex, const TurnState& turn) {
  std::unique_lock held(turn_mutex, std::try_to_lock);
  if (!held.owns_lock()) return LiveWork::kHeld;
  return turn.busy() ? LiveWork::kWorking : LiveWork::kIdle;
}

std::vector<LiveWork> SessionManager::local_agent_work() {
  std::vector<LiveWork> work;
  std::lock_guard lock(mutex_);
  for (auto& [id, runtime] : runtimes_) {
    if (!runtime->agent || runtime->harness.is_pi_sandbox()) continue;
    work.push_back(try_live_work(runtime->turn_mutex, runtime->turn));
  }
  return work;
}

// Has three answers besides an error: empty when the session has no runtime, which sends
// mark_session_idle to the stored row; false when it is live but was not announced as completed;
// true when this call settled it.
Result<std::optional<bool>> SessionManager::settle_completed_as_idle(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto found = runtimes_.find(session_id);
  if (found == runtimes_.end()) return std::optional<bool>();
  {
    // The check and the change share one hold of the turn lock, so of two callers only one can
    // find Completed and get true.
    std::lock_guard turn(found->second->turn_mutex);
    if (found->second->turn.announced != store::SessionStatus::Completed)
      return std::optional<bool>(false);
    found->second->turn.announced = store::SessionStatus::Idle;
  }
  QV_TRY(store::set_session_status(*options_.index, session_id, store::SessionStatus::Idle));
  return std::optional<bool>(true);
}

void SessionManager::emit_session_status(std::string_view session_id, store::SessionStatus status) {
  auto changed = store::set_session_status(*options_.index, session_id, status);
  if (!changed) log::error(kSessionLogTarget, "[status write err] {}", changed.error().chain());
  ordered_json payload = {{"sessionId", session_id},
                          {"status", store::session_status_name(status)},
                          {"modified", nullptr},
                          {"stop", nullptr}};
  // Modified and stop stay null when the write failed or gave no row; the event is sent in either
  // case.
  if (changed && *changed) {
    payload["modified"] = (*changed)->modified;
    auto row = json::to_tree(**changed);
    if (row.contains("stop")) payload["stop"] = row["stop"];
  }
  if (options_.emitter) {
    if (auto sent = options_.emitter->emit(kSessionStatusEvent, payload.dump()); !sent)
      log::error(kSessionLogTarget, "[status emit err] {}", sent.error().chain());
  }
  if (options_.status_changed) options_.status_changed();
}

// Marks the turn of an accepted prompt open, unless the agent already ended
// a turn since (its events then keep the state themselves).
void SessionManager::mark_turn_busy(Runtime& runtime, std::uint64_t completed_before) {
  std::lock_guard turn(runtime.turn_mutex);
  // If three turns were complete when the prompt was sent and the count is now four, a turn has
  // ended meanwhile. Opening it here would show a finished turn as running.
  if (runtime.completed_turns != completed_before) return;
  runtime.turn.turn_open = true;
  runtime.turn.last_heard = options_.clock->monotonic_now();
  // The turn is already open and its time refreshed by now; only a repeated announcement is
  // skipped.
  if (runtime.turn.announced == store::SessionStatus::InProgress) return;
  runtime.turn.announced = store::SessionStatus::InProgress;
  // The emitter and status_changed run with turn_mutex held. It is a plain std::mutex, so neither
  // may lock it again on this thread.
  emit_session_status(runtime.session_id, store::SessionStatus::InProgress);
}

}  // namespace quorvel::session
