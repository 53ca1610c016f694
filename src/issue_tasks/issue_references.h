// What an issue task asks before anything else: the issue reference the
// user typed, the GitHub repository of the checkout, and `git` runs with
// firm time limits and one-sentence errors.
//
// Threads: any. The parsers are pure; the runs block the calling thread on
// `git` or `gh`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "projects/github/github_account.h"
#include "projects/github/project_activity.h"
#include "projects/workspaces/workspace_registry.h"

namespace quorvel::issue_tasks {

using GitHubRepo = projects::GithubRepoIdentity;

inline constexpr std::string_view kReferenceHelp =
    "Type a GitHub issue URL, owner/repo#123, or #123 for this project's own repository.";

struct CheckoutRepo {
  GitHubRepo repo;
  std::string default_branch;
};

struct IssueLocator {
  GitHubRepo repo;
  std::uint64_t number = 0;
};

// Where `gh` runs for a project: the workspaces and the tools.
struct GithubPlace {
  projects::WorkspaceEnv env;
  projects::GithubTools tools = projects::default_github_tools();
};

Result<std::uint64_t> parse_issue_number(std::string_view text);
Result<IssueLocator> parse_issue_reference(std::string_view text, const CheckoutRepo& checkout);
// "{host}/{owner}/{name}#{number}"
std::string issue_reference_text(const GitHubRepo& repo, std::uint64_t number);
// "{owner}/{name}#{number}", the task's own reference.
std::string issue_task_reference(const GitHubRepo& repo, std::uint64_t number);

// origin read as a GitHub repository (its sentence when there is none or it
// is not one).
Result<GitHubRepo> github_origin_of_checkout(const std::string& dir);
// The same, and `gh`'s repository with its
// default branch.
Result<CheckoutRepo> github_repo_for_checkout(const std::string& dir, const GithubPlace& place);

// 30 s, or 120 s for "push", "fetch" and "ls-remote" (`limit` replaces it);
// "git {} did not finish in {} s", "git {}: {stderr}" or "git {}" with the
// system error. A run given up is ended as `git::run_git_command` ends it,
// so it leaves no lock behind.
Result<std::string> run_git_timed(const std::string& dir, const std::vector<std::string>& args,
                                  std::optional<std::chrono::seconds> limit = std::nullopt);
// The same, trimmed.
Result<std::string> run_git_text(const std::string& dir, const std::vector<std::string>& args);

// The error's sentence and every cause, joined by ": ".
std::string with_causes(const Error& error);
// As above with every run of whitespace made one space.
std::string one_line(const Error& error);

}  // namespace quorvel::issue_tasks
