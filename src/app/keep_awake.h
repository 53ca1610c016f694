// Keep-awake: while the "keepAwake" setting is on (unset counts as on) and at
// least one session's local agent is working, the program holds a logind
// inhibitor lock ("sleep:idle", mode "block") on the system bus, so an idle
// machine does not suspend under a running agent. The lock is a file
// descriptor: closing it releases it, and so does the end of the process.
//
// `update_keep_awake` is run after each session status publication, after
// `set_keep_awake` stores the setting, and at the end of each idle sweep; the
// shutdown sequence calls `release_keep_awake`.
//
// Threads: everything here may be called from any thread. Refreshes may
// overlap; the state's lock serialises the decision, and the last refresh to
// take it decides.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/quit.h"
#include "base/poisonable.h"
#include "base/result.h"
#include "platform/desktop/login_manager.h"

namespace quorvel::session {
class SessionManager;
}

namespace quorvel::app {

inline constexpr std::string_view kKeepAwakeLogTarget = "qib_lib::keep_awake::iokit";
// The power lock itself is the desktop layer's (logind's Inhibit).
using desktop::logind_inhibitor;
using desktop::PowerInhibitor;

// What one session's local agent is doing, as the session manager finds it
// during a keep-awake scan.
enum class AgentActivity {
  NoLocalAgent,   // the entry holds no running local agent
  LiveStateHeld,  // its live state could not be locked without waiting
  Idle,
  Working,  // a turn in progress, or a pending-work marker set
};

// Unset counts as on: the answer of `get_keep_awake`.
bool keep_awake_enabled(std::optional<bool> keep_awake_setting);

// Whether the lock is wanted: the setting is on and some session is busy. A
// live state that someone holds at the moment counts as busy, so a scan never
// waits on a session in the middle of a change.
bool keep_awake_wanted(std::optional<bool> keep_awake_setting,
                       std::span<const AgentActivity> sessions);

class KeepAwake {
 public:
  explicit KeepAwake(std::unique_ptr<PowerInhibitor> inhibitor);
  // Gives back a lock still held.
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Takes the lock when wanted and not held, releases it when held and not
  // wanted. A refused lock is logged and tried again by the next update. A
  // poisoned state makes this a no-op.
  void update(bool wanted);
  // Releases a held lock; a poisoned state makes this a no-op.
  void release();
  bool held();

 private:
  struct State {
    bool held = false;
    std::optional<int> lock;
  };
  void release_locked(State& state);

  std::unique_ptr<PowerInhibitor> inhibitor_;
  Poisonable<State> state_;
};

// The process-wide record, created on first use with the logind inhibitor.
KeepAwake& process_keep_awake();
void update_keep_awake(bool wanted);
void release_keep_awake();

// What each of the manager's local agents is doing (none without a manager);
// a live state is only tried.
std::vector<AgentActivity> session_activity(session::SessionManager* manager);
// Takes or releases the lock as the settings and the sessions now want.
void refresh_keep_awake(session::SessionManager* manager);

}  // namespace quorvel::app
