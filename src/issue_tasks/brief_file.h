// Filing the intake's accepted brief as a GitHub issue of the project's
// repository and starting an issue task for it. The readiness check runs
// first, so no issue is filed for a task that cannot run.
//
// Threads: any worker; blocks on git and gh.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "issue_tasks/issue_task_record.h"
#include "issue_tasks/issue_task_services.h"

namespace quorvel::issue_tasks {

inline constexpr std::string_view kBriefCheckId = "check";

struct BriefFiling {
  std::string project;
  IssueKind kind = IssueKind::bug;
  std::string title;
  std::string body;
  std::vector<std::string> skills;
};

// "{body}\n\n---\nFiled from Quorvel's issue intake as {a bug report | a
// feature request}." with the body's trailing white space removed.
std::string brief_issue_body(std::string_view body, IssueKind kind);
// The last line of gh's output that names "/issues/", trimmed.
Result<std::string> filed_issue_url(std::string_view output);

Result<IssueTask> brief_file(const SharedIssueTaskServices& services, const BriefFiling& filing);

}  // namespace quorvel::issue_tasks
