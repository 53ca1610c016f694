// The open issues of a project's GitHub repository, as `gh issue list` in
// the checkout gives them (the account the project's gh runs use), each
// joined with the newest issue task made from it.
//
// Threads: any worker; blocks on git and gh.
#pragma once

#include <string>

#include "base/result.h"
#include "issue_tasks/issue_task_services.h"

namespace quorvel::issue_tasks {

inline constexpr int kOpenIssueLimit = 100;

// The fields of one issue of the answer, checked; an answer that is not
// a list of such issues of `repo` is refused in one sentence.
struct OpenIssue {
  std::uint64_t number = 0;
  std::string title;
  std::vector<std::string> labels;
  std::string author;
  std::string updated_at;
  std::string url;
};
Result<std::vector<OpenIssue>> read_open_issues(std::string_view answer, const GitHubRepo& repo);

// A JSON array text: {number, title, labels, author, updatedAt, url, task}
// in gh's order, "task" the newest of the project's tasks for that number
// (with fresh run fields) or null.
Result<std::string> issue_list_open(const IssueTaskServices& services, const std::string& project);

}  // namespace quorvel::issue_tasks
