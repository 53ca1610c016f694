// Turning the user's request into a recorded issue task whose cloud run is
// on its way: the issue read from GitHub, the refusal of an issue another
// task still works, the base branch pinned into
// "refs/quorvel/cowork-base/{session id}", the prompt with the issue's own
// text fenced as outside text, the record, and the background send.
//
// Threads: any worker; blocks on git and gh. The send runs on the services'
// pool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "issue_tasks/issue_task_record.h"
#include "issue_tasks/issue_task_services.h"

namespace quorvel::issue_tasks {

inline constexpr std::size_t kIssueBodyLimit = 12'000;
inline constexpr std::size_t kIssueTitleLimit = 200;
inline constexpr std::uint64_t kUnstartedTaskWindowMs = 1'800'000;

struct IssueTaskRequest {
  std::string project;
  std::string text;
  IssueKind kind = IssueKind::bug;
  std::vector<std::string> skills;
};

Result<IssueTask> prepare_issue_task(const SharedIssueTaskServices& services,
                                     const IssueTaskRequest& request);

// The start checks, the fetch of the base and the filter check; the ref is
// released when the filter check refuses. The base commit.
Result<std::string> prepare_issue_base(const IssueTaskServices& services,
                                       const std::string& project, const std::string& base_branch,
                                       const std::string& session_id, const CheckoutRepo& checkout);
Result<std::string> fetch_issue_branch(const std::string& dir, const std::string& branch,
                                       const std::string& id);
// Never fails; a failure is logged.
void release_cowork_base_ref(const std::string& dir, const std::string& id);

// Trimmed names of 1 to 64 bytes of ASCII letters, digits, "-", ".", ":"
// and "_", each kept once, at most 8: the cleaned list.
Result<std::vector<std::string>> validate_short_names(const std::vector<std::string>& names);

std::string clean_issue_title(std::string_view text);
// The prompt the agent gets, skills sentence included.
std::string issue_task_prompt(std::string_view reference, std::string_view title,
                              std::string_view url, std::string_view body, IssueKind kind,
                              const std::vector<std::string>& skill_names);

}  // namespace quorvel::issue_tasks
