// The issue tasks' commands: issue_start_check, issue_task_list,
// issue_task_start, issue_task_open_pr, and brief_file, which files the
// intake's brief as an issue and starts its task; the cloud triage runs'
// triage_list, triage_get, triage_delete and triage_commit.
#pragma once

#include <functional>
#include <vector>

#include "issue_tasks/issue_task_services.h"
#include "platform/command/command.h"
#include "platform/shell/shell.h"

namespace quorvel::issue_tasks {

using IssueTaskServiceSource = std::function<SharedIssueTaskServices(shell::App& app)>;

// `services` gives the application's services at the time of the call.
void add_issue_task_commands(std::vector<command::Command>& commands,
                             IssueTaskServiceSource services);

}  // namespace quorvel::issue_tasks
