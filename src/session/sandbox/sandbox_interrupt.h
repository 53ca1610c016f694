// Stop for a sandboxed session whose agent, on the far side of the agent
// link, did not take the abort: its live agent here is retired, the cloud
// task is checkpointed (so its files are kept) and stopped on the service,
// the open turn is closed in the log with a notice saying what happened,
// and the sandbox is announced as stopped with its files retained.
//
// The session manager's interrupt calls it through its hook
// (`InterruptHooks::sandbox_abort_failed`) once the abort failed.
//
// Threads: any worker; blocks on the agent's retirement and the service.
// The manager's table of live agents is held only for a removal or a lookup.
#pragma once

#include <string_view>

#include "base/result.h"
#include "session/sandbox/sandbox_session_services.h"

namespace quorvel::session::sandbox {

inline constexpr std::string_view kStopFallbackNotice =
    "The agent did not answer Stop in time, so quorvel stopped the task on zuf. Its files are "
    "retained; send a message or choose Start in the sandbox bar to continue.";
inline constexpr std::string_view kStopNotTaken =
    "The agent did not answer Stop, and zuf did not take the stop either. Choose Pause in the "
    "sandbox bar to try again";

Result<void> stop_task_after_failed_abort(const SandboxSessionServices& services,
                                          std::string_view session_id, const Error& abort_error);

}  // namespace quorvel::session::sandbox
