// The manager's record of one live agent (`SessionManager::Runtime`) and of
// one stop under way (`SessionManager::Retiring`), shared by the files that
// implement the manager (session_manager.h says which holds what). Only
// those files include it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "session/session_manager.h"
#include "store/session_index.h"

namespace quorvel::session {

// One session's running agent, what it was started with, its turn state and
// its follow-up queue.
struct SessionManager::Runtime {
  std::string session_id;
  events::HarnessKind harness;
  AgentSettings settings;
  // `SessionManagerOptions::providers_stamp` as the agent started.
  std::string providers_stamp;
  // Where the agent works: the snapshots of its prompts and turns.
  std::string cwd;
  std::shared_ptr<harness::LocalAgent> agent;
  // Set once stopping has begun; `stopped` once the stop succeeded (the
  // stop path only, under the runtime's retiring lock).
  std::atomic<bool> stop_requested = false;
  bool stopped = false;
  // Started for a new session's draft, before the session had a row; read
  // and cleared under the session's lock.
  bool draft = false;

  // While the agent starts, an end it reports waits here: a failed start
  // drops it, a start that went through settles it then.
  std::mutex start_mutex;
  bool starting = true;                                       // guarded by start_mutex
  std::optional<harness::ProcessEnded> ended_while_starting;  // guarded by start_mutex

  std::mutex turn_mutex;
  TurnState turn;  // guarded by turn_mutex
  // A cloud task resumed mid-turn starts with its turn open; the agent's
  // first "turn_started" belongs to that turn and is not shown again.
  std::atomic<bool> skip_next_turn_start = false;
  // Turns of the agent that ended; a prompt marks its turn open only when
  // none ended while it was being accepted.
  std::uint64_t completed_turns = 0;  // guarded by turn_mutex

  std::mutex queue_mutex;
  std::deque<QueuedSend> queue;  // guarded by queue_mutex

  // One drain at a time, so follow-ups reach the agent in their order.
  std::mutex drain_mutex;
  // Set once the agent has ended and its queue was settled.
  std::atomic<bool> settled = false;

  // The streamed delta waiting to be joined by the next ones, and the timer
  // that emits it; `delta_generation` tells a late timer from the current.
  // A delta that comes when none was emitted for a while goes out at once.
  std::mutex delta_mutex;
  std::optional<events::AgentEvent> pending_delta;          // guarded by delta_mutex
  std::uint64_t delta_generation = 0;                       // guarded by delta_mutex
  runtime::Timer delta_timer;                               // guarded by delta_mutex
  std::optional<Clock::MonotonicTime> deltas_joined_until;  // guarded by delta_mutex

  // The agent link's position as saved (the agent's event thread only).
  bool cursor_loaded = false;
  std::uint64_t stored_cursor = 0;

  std::mutex preview_mutex;
  std::optional<StreamPreview> preview;  // guarded by preview_mutex
};

// A runtime taken out of the live map, until its stop succeeded and its
// last events were handled; the lock makes concurrent stops of one runtime
// stop it once.
struct SessionManager::Retiring {
  std::mutex mutex;
  std::shared_ptr<Runtime> runtime;
};

// The index changers a send needs beyond the store's own are built on this:
// the settings with an optional level (session_send.cpp), and the last
// turn's stop, written only when it differs (session_status.cpp).
template <typename Change>
Result<void> change_row(store::SessionIndexStore& index, std::string_view session_id,
                        Change&& change) {
  const auto path = QV_TRY(index.session_index_path());
  auto locked = index.lock();
  auto& rows = *QV_TRY(locked.cached_session_index(path));
  for (auto& row : rows) {
    if (row.session_id != session_id) continue;
    if (!change(row)) return ok();
    locked.mark_changed();
    locked.schedule_write_back();
    return ok();
  }
  return ok();
}

// A failure is logged.
void write_turn_stop(store::SessionIndexStore& index, std::string_view session_id,
                     store::TurnStop stop);

}  // namespace quorvel::session
