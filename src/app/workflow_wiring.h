// The workflow areas as the application assembles them: what the harness
// asks of them at a launch (the gate script) and when a child's loop ends
// (its workflow scopes retired, its drivers' runs let go, the interface
// told), and what every agent's workflow service needs (the workflows in
// force from "workflows.json", the session's model).
//
// Threads: `install_workflow_wiring` once, on the main thread, before the
// event loop starts; the hooks run on whatever thread calls them.
#pragma once

#include <filesystem>
#include <vector>

#include "base/result.h"
#include "platform/shell/shell.h"
#include "workflow/runs/start_blockers.h"

namespace quorvel::app {

void install_workflow_wiring(shell::App& app);

// The definitions of "workflows.json" in the orchestration folder, each
// turned on unless the file turns it off. A definition that does not read
// is left out with a warning.
Result<std::vector<workflow::RosterEntry>> load_workflow_roster(
    const std::filesystem::path& orchestration_dir);

}  // namespace quorvel::app
