// The interface's picture of issue tasks: a task's latest issue run (a run
// of the workflow "triage"), its derived fields, the "issue_task_changed"
// event, the refusal recorded when a task's run did not start, and the
// listing for one project.
//
// Threads: any worker; everything reads the run store and the session
// index afresh (nothing is cached).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "issue_tasks/issue_task_record.h"
#include "issue_tasks/issue_task_services.h"

namespace quorvel::issue_tasks {

inline constexpr std::string_view kIssueTaskChangedEvent = "issue_task_changed";
inline constexpr std::string_view kIssueWorkflow = "triage";
inline constexpr std::size_t kRunReasonLimit = 600;

// The run with the greatest "createdAt" (the later listed on a tie).
std::optional<SessionRun> latest_issue_run(const IssueTaskServices& services,
                                           std::string_view session_id);
bool issue_run_completed(const IssueTaskServices& services, std::string_view session_id);

IssueTask refresh_issue_task_run_fields(const IssueTaskServices& services, IssueTask task);
void emit_issue_task_changed(const IssueTaskServices& services, const IssueTask& task);
// "refused" with `reason`, not retryable; written, then emitted. A failed
// write ends it silently.
void refuse_issue_task_start(const IssueTaskServices& services, IssueTask task, std::string reason);

// The project's tasks, newest first, with fresh derived fields, as one JSON
// array text.
Result<std::string> issue_task_list(const IssueTaskServices& services, std::string_view project);

}  // namespace quorvel::issue_tasks
