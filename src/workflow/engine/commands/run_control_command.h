// The interface's run control: `workflow_control` applies one action to a
// stored run in one store transaction (refused actions change nothing) and
// answers with the run's summary as it now stands; "workflow_changed" follows every
// control, applied or refused.
//
// Threads: `control_workflow_run` blocks on the store; the command runs it
// as a task on the worker pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"
#include "workflow/records/workflow_run.h"

namespace quorvel::workflow::engine {

inline constexpr std::string_view kStopExecutorUnavailable =
    "Stopping a workflow's executor is not available in this build; cancel the workflow and "
    "stop the task instead.";

Result<WorkflowRun> control_workflow_run(const std::filesystem::path& database_path,
                                         std::string_view session_id, std::string_view run_id,
                                         std::string_view action, std::uint64_t revision);

// Registers `workflow_control`; the database is resolved on each call.
void add_run_control_commands(std::vector<command::Command>& commands);

}  // namespace quorvel::workflow::engine
