// Starting an issue task's cloud run: the issue workflow's start line sent
// into the task's new session, which runs in a cloud task. A send that fails
// before the workflow started refuses the task and releases its base ref.
//
// Threads: `send_issue_task` blocks on the session manager's send; it runs
// as a task of its own, started by the preparation.
#pragma once

#include <string>

#include "issue_tasks/issue_task_record.h"
#include "issue_tasks/issue_task_services.h"

namespace quorvel::issue_tasks {

// Every issue task's session runs on this model (brought up to date first).
inline constexpr std::string_view kIssueTaskModel = "zuf/deepseek-v4.1-flash";

void send_issue_task(const IssueTaskServices& services, const IssueTask& task,
                     const std::string& start_line, const std::string& base_commit);

}  // namespace quorvel::issue_tasks
