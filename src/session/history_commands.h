// The commands that change a session's history as a whole: taking back the
// last prompt (`rewind_last_turn`), forking a session into a new one, in the
// same checkout or in a new managed worktree made from the source's HEAD
// (`fork_session`), and deleting a session for good (`delete_session`),
// whose files go to the Trash as one bundle.
//
// The files themselves are the store's (rewind, fork and retirement of the
// session's data); these functions add the checks against the live session,
// the fork's index row and worktree, and the shutting of a deleted session.
// They use the process's session index and logs, like the manager.
//
// Threads: call from a worker; every function blocks on files, git or the
// session's agent. Lock order: a session's fence lock, then its own lock,
// then the manager's registry (taken inside the manager).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"
#include "session/session_command_hooks.h"
#include "session/session_manager.h"

namespace quorvel::session {

inline constexpr std::string_view kForkDuringTurn = "wait for the turn to finish before forking it";
inline constexpr std::string_view kNothingToFork = "this session has no conversation to fork yet";
inline constexpr std::string_view kNoCommitToFork =
    "This project has no commit yet, so a fork cannot get a worktree of its own.";
inline constexpr std::string_view kForkSuffix = " (fork)";

// The source's title with one " (fork)": an existing suffix is not doubled;
// longer than 60 characters, the first 52 of the base, "…" and the suffix.
std::string fork_title(std::string_view title);

// The session's row followed by "events", after the rewind.
Result<nlohmann::ordered_json> rewind_last_turn(SessionManager& manager,
                                                std::string_view session_id,
                                                std::optional<std::string_view> message_id);

// The fork's row followed by "events". Nothing of another session is ever
// overwritten: an id in use is refused before anything is written.
Result<nlohmann::ordered_json> fork_session(SessionManager& manager,
                                            const SessionCommandHooks& hooks,
                                            std::string_view session_id, std::string_view fork_id,
                                            bool worktree);

// True when the session's index row was dropped, false when it had none.
// Emits "workflow_changed" for the id at the end of every call.
Result<bool> delete_session(SessionManager& manager, const SessionCommandHooks& hooks,
                            std::string_view session_id);

// `rewind_last_turn`, `fork_session` and `delete_session`.
void add_history_commands(std::vector<command::Command>& commands, SessionCommandHooks hooks);

}  // namespace quorvel::session
