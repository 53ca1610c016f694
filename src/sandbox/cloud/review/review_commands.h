// The interface's commands on a cloud task's work: `cloud_review` shows the
// change set between the task's start and its sandbox branch, and
// `cloud_commit` carries out one cloud commit action on it and answers the
// session's refreshed sandbox view. Every action needs the base and head of
// the review the user saw, so nothing the user has not seen reaches the
// checkout, a commit, a push or a pull request.
//
// Threads: both run on the worker pool; `cloud_commit` holds the session's
// sandbox operations lock, then the repository change lock.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/arguments/argument_values.h"
#include "platform/command/command.h"
#include "sandbox/cloud/review/cloud_changes.h"
#include "sandbox/store/sandbox_summary.h"

namespace quorvel::sandbox::cloud {

inline constexpr std::string_view kNotACloudTask =
    "The commit menu is for cloud tasks; this task lands on its own branch.";
inline constexpr std::string_view kChangesMovedSinceReview =
    "The cloud changes have moved since this review. Refresh the review before applying them.";

inline constexpr std::array<std::string_view, 8> kCloudCommitActionNames = {
    "apply",  "commit",        "commit-push",        "push",
    "branch", "branch-commit", "branch-commit-push", "commit-pr"};

// The action argument: its name, or an object whose one key is the name with
// a null value.
struct CloudCommitActionValue {
  using Value = CloudCommitAction;
  static constexpr command::ArgumentKind kKind = command::ArgumentKind::kChoice;
  std::span<const std::string_view> words = kCloudCommitActionNames;
  Result<Value> convert(const command::Json& json) const;
};

struct CloudCommitArguments {
  std::string session_id;
  CloudCommitAction action = CloudCommitAction::kApply;
  std::optional<std::string> message;
  std::optional<std::string> branch;
  std::optional<std::string> reviewed_head;
  std::optional<std::string> reviewed_base;
  std::optional<std::string> pr_body;
};

Result<nlohmann::ordered_json> cloud_review(std::string_view session_id);
Result<SandboxView> cloud_commit(const CloudChangeServices& services,
                                 const CloudCommitArguments& arguments);

// `announce` is given the view `cloud_commit` answers, with the application
// the call came through, so the session's sandbox line follows it.
using AnnounceView = std::function<void(shell::App& app, const nlohmann::ordered_json& view)>;

void add_cloud_review_commands(std::vector<command::Command>& commands,
                               CloudChangeServices services, AnnounceView announce = {});

}  // namespace quorvel::sandbox::cloud
