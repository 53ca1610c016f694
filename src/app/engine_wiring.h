// What the workflow engine's commands take from the running application:
// the session side of stopping a workflow's executor (the session's
// admission lock, its send fence, its agent retired and stopped, its
// workflow ownership released) and, for the definition commands, the
// orchestration and skills directories and the model catalogue.
#pragma once

#include "workflow/engine/commands/definition_commands.h"
#include "workflow/engine/commands/run_control_command.h"

namespace quorvel::app {

// Fails with "This task is not running right now." before the session
// manager exists.
workflow::engine::ExecutorStopSource executor_stop_source();
workflow::engine::DefinitionSources definition_sources();

}  // namespace quorvel::app
