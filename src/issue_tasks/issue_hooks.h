// Moving issue tasks on when their workflow runs change, and at launch.
// The launch work installs the services once; until then a run change is
// logged and dropped, and a workflow start failure is dropped.
//
// Threads: `issue_task_run_changed` and `report_issue_workflow_start_failure`
// may be called from any thread and return at once; their work runs on the
// services' pool. The launch work blocks (call it on a worker).
#pragma once

#include <functional>
#include <string>

#include "issue_tasks/issue_task_record.h"
#include "issue_tasks/issue_task_services.h"

namespace quorvel::issue_tasks {

// What opens a task's pull request once its issue run completed; the task
// it returns carries the new state (it writes and emits the task itself).
using PullRequestOpener = std::function<IssueTask(const IssueTaskServices&, IssueTask)>;

// The installed services, or none before the launch work ran.
SharedIssueTaskServices installed_issue_task_services();

void issue_task_run_changed(const std::string& session_id, bool completed);
void refresh_issue_task_for_session(const IssueTaskServices& services,
                                    const std::string& session_id, bool completed);
void report_issue_workflow_start_failure(const std::string& session_id, const std::string& message);

// Fills the slot (once; a later call keeps the first services), then hands
// every task left "opening", or "waiting" with a completed issue run, to
// the opener, one after the other.
void resume_issue_tasks_at_launch(SharedIssueTaskServices services);

}  // namespace quorvel::issue_tasks
