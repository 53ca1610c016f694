// The workflow areas as the application assembles them: what the harness
// asks of them at a launch (the gate script, the armed workflows with their
// skill texts, and the placing of their skills) and when a child's loop ends
// (its workflow scopes retired, its drivers' runs let go, the interface
// told), and what every agent's workflow service needs (the roster of the
// workflows in force, the session's model).
//
// Threads: `install_workflow_wiring` once, on the main thread, before the
// event loop starts; the hooks run on whatever thread calls them.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/shell/shell.h"
#include "workflow/engine/workflows_in_force.h"
#include "workflow/runs/start_blockers.h"

namespace quorvel::app {

void install_workflow_wiring(shell::App& app);

// The workflows in force: the built-ins with the user's definitions of
// "workflows.json" merged over them, each with its switch and whether it
// arms on its root model. Fails with "no home directory" when the user's
// skills directory cannot be named. `signed_in`: the providers with a
// sign-in (none: not known, so none is missing); the process's own without
// arguments.
Result<std::vector<workflow::engine::WorkflowRosterEntry>> load_workflow_roster(
    const std::filesystem::path& orchestration_dir, const std::filesystem::path& skills_dir,
    const std::optional<std::set<std::string>>& signed_in = std::nullopt);
Result<std::vector<workflow::engine::WorkflowRosterEntry>> load_workflow_roster();
// The roster as a start reads it.
std::vector<workflow::RosterEntry> runs_roster(
    const std::vector<workflow::engine::WorkflowRosterEntry>& roster);

}  // namespace quorvel::app
