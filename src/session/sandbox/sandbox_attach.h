// Attaching a session to its sandbox: looking once at a session whose agent
// may work in a cloud task, deciding what its sandbox really is, and doing
// the one thing that calls for: nothing, replaying a task that stopped into
// the transcript, or starting the session's agent again so that it links to
// the running task. The verdict (`SandboxAttach`) is for the callers' logs.
//
// The attach holds the session's lock from its start to its end, across
// the replay and the agent start; it reads the fence before waiting for the
// lock and again under it, so a session closed or interrupted meanwhile is
// not attached. The manager's tables are held only for a lookup.
//
// Threads: any worker; blocks on the lock, the cloud service, the replay
// and the agent start.
#pragma once

#include <string_view>

#include "base/result.h"
#include "session/sandbox/sandbox_session_services.h"

namespace quorvel::session::sandbox {

// Why the attach is asked for.
enum class AttachMode {
  Plain,            // the interface opened the session, or a cloud workflow's command
  WaitingWorkflow,  // at launch, for a session left working
  DroppedLink,      // the session's agent link dropped mid-turn
};

enum class SandboxAttach { Local, Live, Unattachable, Nothing, Stopped, Open };
// The variant's name ("Local", "Live", ...).
std::string_view sandbox_attach_name(SandboxAttach verdict);

Result<SandboxAttach> attach_sandbox(const SandboxSessionServices& services,
                                     std::string_view session_id, AttachMode mode);
Result<SandboxAttach> attach_session_sandbox(const SandboxSessionServices& services,
                                             std::string_view session_id);

}  // namespace quorvel::session::sandbox
