// The command dispatch: the one handler the window shell calls for every
// command call of the page that is not a plugin's.
//
// `dispatch_command` finds the command by its exact name in the application's
// table (built once, on first use, from every area's commands) and hands the
// call to it; it returns false only for a name that is no command, and the
// shell then answers "Command {} not found". It checks no origin or
// permission: the shell has done that before the call arrives. It runs on
// the thread that delivers calls; the table may be used from any thread.
#pragma once

#include <mutex>
#include <vector>

#include "git/change_lock.h"
#include "git/worktree_cleanup.h"
#include "platform/command/command.h"
#include "platform/command/command_table.h"
#include "platform/shell/shell.h"
#include "session/sandbox/sandbox_session_services.h"
#include "session/sandbox_session_commands.h"
#include "session/session_command_hooks.h"

namespace quorvel::app {

bool dispatch_command(shell::CommandCall&& call);

// The table `dispatch_command` uses. A repeated command name is a fault of
// the build and ends the process at the first use.
const command::CommandTable& command_table();

// What git asks of the sessions: which have a live agent (their worktrees
// and checkouts are in use).
git::SessionHooks session_hooks();

// What the session commands of history and worktrees reach in other areas:
// the repository's worktree names and the workflow store's fences.
session::SessionCommandHooks session_command_hooks();

// Whether a workflow run of the session waits in its cloud task.
Result<bool> cloud_workflow_waits(std::string_view session_id);

// What the session side of sandboxes works with in this application.
session::sandbox::SandboxSessionServices session_sandbox_services(shell::App& app);

// The cloud sandbox client of this machine's sessions.
std::shared_ptr<session::CloudSandbox> cloud_sandbox();

// The one lock of every command that changes a repository's branch or index.
git::ChangeLock& repository_change_lock();

// Every command of the application, as each area registers it.
std::vector<command::Command> application_commands();

}  // namespace quorvel::app
