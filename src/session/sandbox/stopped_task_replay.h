// Bringing a session's log up to date with a cloud task that stopped while
// no agent link of the session was open: the task's agent replays its lines
// after the sandbox's cursor (sandbox/agent/replay_exchange.h); they are
// mapped into agent events as a live session's would be, emitted and
// appended; the cursor moves forward; the open turn is closed when the agent
// is no longer working; and notices say when the task stopped mid-turn, its
// lines could not be read, or fast mode was refused.
//
// Nothing is replayed while the session has a live agent. A failure of the
// replay itself is logged and noted, never returned.
//
// Threads: any worker; blocks on the exchange (its time limit) and the log.
// Takes the manager's registry only for one lookup and no other lock of its
// own; the log and the cursor file take theirs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "session/sandbox/sandbox_session_services.h"
#include "store/session_index_item.h"

namespace quorvel::session::sandbox {

inline constexpr std::string_view kLocalVmUnsupported =
    "This task ran in a local VM this build no longer supports. Its files were kept.";
inline constexpr std::string_view kFastUnavailableNotice =
    "Fast isn't available on this account; running at standard speed";
inline constexpr std::string_view kStoppedWhileWorkingNotice =
    "zuf stopped this task while its agent was still working. What the agent recorded until "
    "then is shown above, and its files are retained; send a message or choose Start in the "
    "sandbox bar and it picks up where it left off.";

// "zuf reports this task stopped, and what its agent recorded could not be
// read just now ({}). ..." with the error and its causes.
std::string replay_failed_notice(const Error& error);

Result<void> replay_stopped_task_agent(const SandboxSessionServices& services,
                                       std::string_view session_id,
                                       const store::SessionIndexItem& row);

// Appends a "host_notice" and emits it, unless the log's latest notice is
// already exactly `text`.
Result<void> append_host_notice(const SandboxSessionServices& services, std::string_view session_id,
                                std::string_view text);

// Emits "session_status" for the session's row as the index holds it.
void emit_row_status(const SandboxSessionServices& services, std::string_view session_id);

}  // namespace quorvel::session::sandbox
