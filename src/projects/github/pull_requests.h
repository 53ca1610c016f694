// Changing a project's pull requests on GitHub through `gh` with the
// workspace's account: create, mark ready, reopen, merge, and delete a pull
// request's branch; and the owner and name of the project's repository,
// cached per workspace revision and directory.
//
// Threads: any; the runs block the calling thread until `gh` ends. The
// repository name cache has its own lock, never held while `gh` runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"
#include "projects/github/github_account.h"
#include "projects/workspaces/workspace_registry.h"

namespace quorvel::projects {

inline constexpr std::string_view kPullRequestNeedsTitle = "a pull request needs a title";
inline constexpr std::string_view kBranchInFork =
    "that branch lives in a fork, so it is not this repository's to delete";
inline constexpr std::string_view kNoHeadBranch = "that pull request reports no head branch";
inline constexpr std::string_view kUnknownHeadCommit =
    "this pull request's head commit is unknown; refresh it before merging";

struct RepoName {
  std::string owner;
  std::string name;
  friend bool operator==(const RepoName&, const RepoName&) = default;
};

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper case).
std::string percent_encode_segment(std::string_view text);

// "owner/name" of the project's GitHub repository, asked of `gh` once per
// workspace revision and directory.
Result<RepoName> repo_name_with_owner(const WorkspaceEnv& env, const GithubTools& tools,
                                      const std::string& directory);

// Opens a pull request for the checked-out branch; `gh`'s output (the new
// pull request's address and a line break) as it stands.
Result<std::string> create_pull_request(const WorkspaceEnv& env, const GithubTools& tools,
                                        const std::string& directory, std::string_view title,
                                        const std::optional<std::string>& body);

enum class MergeMethod { kMerge, kSquash, kRebase };

Result<void> mark_pull_request_ready(const WorkspaceEnv& env, const GithubTools& tools,
                                     const std::string& directory, std::uint64_t number);
Result<void> reopen_pull_request(const WorkspaceEnv& env, const GithubTools& tools,
                                 const std::string& directory, std::uint64_t number);
// Deletes the pull request's head branch on GitHub (never a fork's, never
// anything local).
Result<void> delete_pull_request_branch(const WorkspaceEnv& env, const GithubTools& tools,
                                        const std::string& directory, std::uint64_t number);
// Merges only while the head is still `head_oid`; a merge that reports a
// failure although the pull request reads merged afterwards succeeded.
Result<void> merge_pull_request(const WorkspaceEnv& env, const GithubTools& tools,
                                const std::string& directory, std::uint64_t number,
                                MergeMethod method, std::string_view head_oid);

// create_pr, mark_pr_ready, reopen_pr, delete_branch, merge_pr, pr_marks and
// prs_for_branch. Unset members of `env` mean the default ones; unset tools
// the defaults at the time of the call.
void add_pull_request_change_commands(std::vector<command::Command>& commands,
                                      WorkspaceEnv env = {},
                                      std::optional<GithubTools> tools = std::nullopt);

}  // namespace quorvel::projects
