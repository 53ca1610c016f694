// The application's session manager and the production start of a
// session's agent: the harness's launch of the session's row (working
// directory, project, model, thinking level, permission mode, the launch
// context of the project's workspace and a fresh signing key for this
// start), the local agent on the application's runtime, and the start-up
// conversation. The start's notices go into the session's history and to
// the page.
//
// The extension's requests (permission cards, questions, signed notices)
// go to the harness's router of this start, which registers the session's
// desk; the workspace corpus, workflow and memory services are not plugged
// in yet, so the router answers those as unavailable. The pictures archived
// from an agent's events get their thumbnails in the background, on a small
// pool of the manager's own that stops with its agents.
//
// Threads: the starter blocks its worker for the launch and the start-up
// conversation (call from a worker).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/shell/shell.h"
#include "projects/workspaces/workspace_commands.h"
#include "session/session_manager.h"

namespace quorvel::app {

session::AgentStarter local_agent_starter(shell::App& app);

// The application data directory's "attachments".
Result<std::filesystem::path> attachments_root();

// The manager the application registers as its managed state; every
// registry empty, no file touched until the first send.
std::shared_ptr<session::SessionManager> new_session_manager(shell::App& app);

// The workflow engine's reading of a launch input's start form, which the
// manager reads the workflow commands of prompts with.
session::LaunchStartReader workflow_launch_start_reader();

// What removing a workspace or moving a project needs of the sessions: the
// workspace gate and the idle agents of the affected sessions.
std::shared_ptr<projects::WorkspaceSessionControl> workspace_session_control();

}  // namespace quorvel::app
