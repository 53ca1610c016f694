// The commands with which the interface looks after a session's managed
// worktree: marking a finished session as seen (`mark_session_idle`), what
// removing the worktree would throw away (`worktree_disposition`) and
// removing it (`remove_session_worktree`), which shuts the session, moves its
// worktree to the Trash, moves the session back to the project checkout and
// opens it again. `retire_session_worktree` is the worktree step shared with
// deleting a session.
//
// Threads: call from a worker; git and the Trash block. Lock order: the
// session's fence lock, then its own lock, then the manager's registry.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"
#include "session/session_command_hooks.h"
#include "session/session_manager.h"
#include "store/session_index_item.h"

namespace quorvel::session {

inline constexpr std::string_view kNotInWorktree = "that session is not running in a worktree";
inline constexpr std::string_view kCouldNotInspectWorktree =
    "Could not inspect the worktree; retry removal to finish relocation";
inline constexpr std::string_view kWorktreeRemovalFailed =
    "Worktree removal failed; task admission remains closed. Retry removal to finish relocation.";

// Moves the row's managed worktree to the Trash; nothing for a row without one.
Result<void> retire_session_worktree(const SessionCommandHooks& hooks,
                                     const store::SessionIndexItem& row);

// "idle" when the session was "completed" and is now idle; null otherwise.
Result<nlohmann::ordered_json> mark_session_idle(SessionManager& manager,
                                                 std::string_view session_id);

// {"exists", "changedFiles", "unpushedCommits", "lockedBy"[, "unreadable"]};
// the empty disposition for a session without a worktree or a row.
Result<nlohmann::ordered_json> worktree_disposition(std::string_view session_id);

// The session's row once it runs in the project checkout again. After a
// failure past the workflow fence the send fence stays closed until a later
// removal succeeds.
Result<store::SessionIndexItem> remove_worktree_of_session(SessionManager& manager,
                                                           const SessionCommandHooks& hooks,
                                                           std::string_view session_id);

// `mark_session_idle`, `worktree_disposition` and `remove_session_worktree`.
void add_session_worktree_commands(std::vector<command::Command>& commands,
                                   SessionCommandHooks hooks);

}  // namespace quorvel::session
