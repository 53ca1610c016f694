// What the user does with a cloud task's work once a checkpoint brought it
// home as the sandbox branch: the change set between the task's start and
// that branch (with whether the checkout holds exactly it from the last
// apply), and the cloud commit actions that apply it, commit it, push it or
// open a pull request for it. Pushes and the pull request run under the
// application's repository change lock, each with a time limit of its own.
//
// Threads: any thread; every call blocks on git, `gh` and the file system
// (call from a worker).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "git/change_lock.h"
#include "sandbox/cloud/checkout/apply_snapshot.h"
#include "sandbox/store/working_state.h"

namespace quorvel::sandbox::cloud {

inline constexpr std::string_view kPushingLabel = "Pushing";
inline constexpr std::string_view kDefaultPullRequestTitle = "quorvel";
// A push waits this long for the remote, then its process group is killed.
inline constexpr std::chrono::seconds kPushTimeLimit{600};
inline constexpr std::string_view kPushDidNotFinish = "The push did not finish within ten minutes";

// `gh` in a project with the project's GitHub account: its standard output.
using RunGh = std::function<Result<std::string>(const std::filesystem::path& project,
                                                const std::vector<std::string>& args)>;

struct CloudChangeServices {
  RunGh run_gh;
  // The application's lock for changes of a repository's branch or index;
  // none in tests that need none.
  git::ChangeLock* change_lock = nullptr;
  // For tests: how long a push may take.
  std::chrono::milliseconds push_limit = kPushTimeLimit;
};

// The sandbox branch against the record's start commit, and whether the
// checkout holds exactly that from the last apply. Without a start commit,
// the empty change set.
Result<SandboxBranchChanges> cloud_sandbox_branch(const State& state);

// {"cwd","changes","applied"} of the review.
nlohmann::ordered_json sandbox_branch_changes_json(const SandboxBranchChanges& changes);

// The pull request's title and body from the commit message and the body
// the user wrote (which wins when it is not blank).
struct PullRequestText {
  std::string title;
  std::optional<std::string> body;
  bool operator==(const PullRequestText&) const = default;
};
PullRequestText pull_request_text(const std::optional<std::string>& message,
                                  const std::optional<std::string>& pr_body);

// `apply_cloud_snapshot` under the change lock, then the push, the push
// with an upstream or the pull request the action asks for. A failed push
// or pull request leaves the commit (and a new branch) in place.
Result<CloudApplyResult> apply_cloud_changes(const CloudChangeServices& services,
                                             const CloudApplyRequest& request);

// The message with a note on the files the task's branch held back; none
// for "push", or when nothing was held back.
std::string describe_left_out_files(std::string_view message, CloudCommitAction action,
                                    const std::vector<std::string>& left_out);

}  // namespace quorvel::sandbox::cloud
