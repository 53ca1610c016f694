// The idle watch: a pass every minute over the sessions whose `pi` runs on
// this machine stops the agent of a session that has had nothing to do for
// ten minutes, and ends a turn whose model call has been silent for thirty
// minutes with nothing else running (the turn is closed as lost, then the
// agent stopped). The next prompt starts a fresh agent. A session that
// anyone is working on (its lock is held), that a workflow run uses, that
// has work queued, a dialog waiting for the user, a tool call, a busy named
// subagent or a running background job is never stopped.
//
// Each session's quiet clock starts at the first pass that finds it quiet
// and is forgotten whenever a pass finds it otherwise, or when the agent was
// heard after the clock started (a prompt answered between two passes).
//
// Threads: any; passes are meant to run one after another. The quiet clocks
// are guarded by one mutex held only for a lookup or a change. Locks are
// only tried (the session's lock, its turn and queue locks), so the watch
// never waits for a session that is busy.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "session/session_manager.h"

namespace quorvel::session {

inline constexpr std::chrono::seconds kIdleSweepPause{60};
inline constexpr std::chrono::seconds kQuietTime{600};
inline constexpr std::chrono::seconds kModelSilence{1800};
// After each pass the project file finder's indexes unused this long go.
inline constexpr std::chrono::seconds kFileIndexIdle{1800};
inline constexpr std::string_view kSilentTurnText =
    "quorvel heard nothing from this turn for {} minutes and stopped its agent. The next prompt "
    "starts it again.";

enum class RuntimeActivity { kQuiet, kSilentTurn, kBusy, kGone };

// What the verdict is made from.
struct ActivitySigns {
  const TurnState& turn;
  std::size_t queued = 0;
  // Questions or permission cards open for the user.
  bool dialogs_waiting = false;
  bool exited = false;
  // A lock of the session was held by someone else.
  bool contended = false;
};
RuntimeActivity classify_activity(const ActivitySigns& signs, SteadyTime now);

// Classifies a live session copied with tried locks.
RuntimeActivity runtime_activity(const LiveSession& live, bool dialogs_waiting, SteadyTime now);

// Closes an open turn as lost (stop reason "lost", the silent-turn text);
// nothing for a closed one.
void close_silent_turn(TurnState& turn);

struct IdleWatchHooks {
  // Whether a workflow run uses the session; a failure counts as one.
  std::function<Result<bool>(std::string_view session_id)> session_has_active_run = nullptr;
  // Whether questions or permission cards wait for the user; by default the
  // session's dialog desk is asked.
  std::function<bool(std::string_view session_id)> dialogs_waiting = nullptr;
};

class IdleWatch {
 public:
  explicit IdleWatch(IdleWatchHooks hooks = {});
  void set_hooks(IdleWatchHooks hooks);

  // One pass at `now` over the manager's local sessions, in id order;
  // gives the ids whose agents it stopped. Failures are logged.
  std::vector<std::string> run_pass(SessionManager& manager, SteadyTime now,
                                    std::chrono::seconds quiet = kQuietTime);
  // True when it stopped the session's agent; an error when the stop failed
  // after the agent was taken out.
  Result<bool> check_session_idle(SessionManager& manager, SteadyTime now,
                                  std::chrono::seconds quiet, std::string_view session_id);
  // Whether the session still has work: its lock held, a workflow run, or a
  // busy agent. A silent turn, an exited agent and a quiet agent do not.
  bool session_is_active(SessionManager& manager, std::string_view session_id, SteadyTime now);

  void forget_quiet_clock(std::string_view session_id);
  std::size_t quiet_clock_count();

 private:
  bool workflow_uses(std::string_view session_id);
  bool dialogs_waiting(std::string_view session_id);
  IdleWatchHooks hooks();

  std::mutex mutex_;
  IdleWatchHooks hooks_;                                         // guarded by mutex_
  std::map<std::string, SteadyTime, std::less<>> quiet_clocks_;  // guarded by mutex_
};

// The application's watch, for the periodic launch task and deletions.
IdleWatch& application_idle_watch();

}  // namespace quorvel::session
