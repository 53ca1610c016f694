// The issue tasks' services as the application gives them: the workflow
// runs and the session index of this process, the issue workflow's start
// check from the roster in force, the session manager's send into a new
// cloud-task session, the window's events and the shell's worker pool.
#pragma once

#include "issue_tasks/issue_task_services.h"
#include "platform/shell/shell.h"

namespace quorvel::app {

// Cheap to make: a few functions over `app`, which must outlive them.
issue_tasks::SharedIssueTaskServices issue_task_services(shell::App& app);

}  // namespace quorvel::app
