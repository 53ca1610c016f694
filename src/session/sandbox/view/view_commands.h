// The three commands with which the interface reads a session's sandbox:
// `sandbox_view` (a window claims the sandbox it shows, marks it in use and
// on request gets its `SandboxView`), `sandbox_status` (the view, and a
// reconciliation of a cloud task known to have stopped) and
// `sandbox_change_counts` (lines added and removed by the sandbox's work).
//
// Threads: the bodies block (worker threads). `sandbox_view` waits for the
// session's lock and holds it to its end, taking the viewers' mutex only
// for one update or check at a time; `sandbox_status` only tries that lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "platform/command/command.h"
#include "platform/shell/shell.h"
#include "sandbox/store/sandbox_locks.h"
#include "sandbox/store/sandbox_summary.h"

namespace quorvel::session {
class SessionManager;
}

namespace quorvel::sandbox {

inline constexpr std::string_view kViewSessionNotFound = "session not found";

struct SandboxViewCall {
  std::string window;
  std::uint64_t revision = 0;
  std::optional<std::string> session_id;
  bool report = false;
};

// None for a stale call, a call naming no session, one overtaken while it
// waited for the session's lock, a session outside a sandbox, and a call
// without `report`. The registry entry and a lifecycle touch stay whatever
// happens after them.
Result<std::optional<SandboxView>> sandbox_view(
    session::SessionManager& manager, const SandboxViewCall& call,
    const Clock& clock = *SystemClock::instance(),
    SandboxCloudServices& cloud = *installed_sandbox_cloud_services());

// The reconciliation of a session whose cloud task has stopped, run with the
// session's lock held; the session side supplies it.
using ReconcileStoppedTask = std::function<Result<void>(std::string_view session_id)>;

// The summary as built before any reconciliation; a failed reconciliation
// is only logged.
SandboxView sandbox_status(session::SessionManager& manager,
                           const std::optional<std::string>& session_id,
                           const ReconcileStoppedTask& reconcile,
                           SandboxCloudServices& cloud = *installed_sandbox_cloud_services());

struct SandboxViewHooks {
  // The reconciliation with the application's services. Null: a stopped
  // task is left for the next start or attach.
  std::function<Result<void>(shell::App& app, std::string_view session_id)> reconcile_stopped_task;
};

// `sandbox_view`, `sandbox_status` and `sandbox_change_counts`.
void add_sandbox_view_commands(std::vector<command::Command>& commands, SandboxViewHooks hooks);

}  // namespace quorvel::sandbox
