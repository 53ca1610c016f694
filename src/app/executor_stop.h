// The session side of stopping a workflow's executor, from the application's
// session manager: the session's admission lock, its send fence, its agent
// retired and stopped, and its workflow ownership released.
#pragma once

#include "workflow/engine/commands/run_control_command.h"

namespace quorvel::app {

// Fails with "This task is not running right now." before the session
// manager exists.
workflow::engine::ExecutorStopSource executor_stop_source();

}  // namespace quorvel::app
