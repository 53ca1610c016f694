// Bringing a sandboxed session's agent back: `start_sandbox_agent` starts
// the agent of a session that has none alive, with its model and thinking
// level checked against the catalogue; `reconcile_sandbox_agent` brings a
// session up to date with a cloud task that stopped, retiring a stale live
// agent and replaying the task's agent once more.
//
// Callers hold the session's lock (the sandbox actions, the status command,
// the attach); neither operation takes it. The manager's table of live
// agents is held only for a lookup or one removal.
//
// Threads: any worker; both block on the agent's start, the cloud service
// and the replay.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "session/sandbox/sandbox_session_services.h"
#include "store/session_index_item.h"

namespace quorvel::session::sandbox {

// "{} does not support thinking {} in the current model catalog. Choose a
// supported level or Default."
std::string unsupported_thinking_error(std::string_view model, std::string_view level);

Result<void> start_sandbox_agent(const SandboxSessionServices& services,
                                 std::string_view session_id, const store::SessionIndexItem& row);

// Whether the replay ran.
Result<bool> reconcile_sandbox_agent(const SandboxSessionServices& services,
                                     std::string_view session_id);

}  // namespace quorvel::session::sandbox
