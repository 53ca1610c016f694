// An issue task's draft pull request: the task's branch, the pull request
// found again on GitHub, and the opener that records the outcome in the
// task's "pullRequest", writes the task and emits it. Two openings of one
// task never run at once (one lock per task), and the record is read again
// before it is written, so a newer state written meanwhile is kept.
//
// Threads: any worker; blocks on git and gh.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "issue_tasks/issue_task_record.h"
#include "issue_tasks/issue_task_services.h"

namespace quorvel::issue_tasks {

inline constexpr std::string_view kRunNotCompleted =
    "Its run has not completed: a pull request is opened only for a change every gate passed.";
inline constexpr std::string_view kNoGateRecord =
    "The run's final gate kept no record of the files it checked, so Quorvel cannot show that the "
    "pull request carries them. Review the task and open the pull request from its Git menu.";

struct OpenedPullRequest {
  std::uint64_t number = 0;
  std::string url;
};
struct FailedPullRequest {
  bool maybe_opened = false;
  std::string message;
};
using PullRequestOutcome = std::variant<OpenedPullRequest, FailedPullRequest>;

// "quorvel/issue-{number}-{first eight characters of the id}"
std::string issue_task_branch(const IssueTask& task);
// "{reference}: {title}", a space after every "#" before a digit, trimmed.
std::string issue_pull_request_title(const TriageIssue& issue);

std::optional<OpenedPullRequest> find_listed_pull_request(const nlohmann::ordered_json& list,
                                                          const std::optional<std::string>& head);
Result<std::optional<OpenedPullRequest>> find_open_pull_request(
    const IssueTaskServices& services, const std::string& project, const std::string& branch,
    const std::optional<std::string>& head);

PullRequestOutcome publish_issue_task(const IssueTaskServices& services, const IssueTask& task,
                                      const std::string& branch);
// Never fails; the task with its new state and fresh derived fields.
IssueTask open_issue_task_pull_request(const IssueTaskServices& services, IssueTask task);

}  // namespace quorvel::issue_tasks
