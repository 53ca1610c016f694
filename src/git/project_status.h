// Whether a folder can serve as a project (git available, inside a work
// tree, the author identity git would use there) and its initialisation: a
// new or commit-less repository at the folder's root gets one empty commit
// under the identity and message the user typed. Initialisation never
// touches a repository that already has a commit, a folder below another
// repository's root, or git metadata git cannot open.
//
// Threads: any thread; every call blocks on git (call from a worker).
// Initialisations are serialised process-wide by the setup lock.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "git/runner.h"

namespace quorvel::git {

struct GitProjectStatus {
  bool repository = false;
  std::string name;
  std::string email;
  bool operator==(const GitProjectStatus&) const = default;
};

nlohmann::ordered_json to_json(const GitProjectStatus& status);

inline constexpr std::size_t kMaxInitialCommitMessageBytes = 4096;
inline constexpr std::string_view kGitUnavailable =
    "Git is unavailable. Install git and try again.";

// Checks git can start, then asks the three questions at once.
Result<GitProjectStatus> project_git_status(const std::filesystem::path& dir);

// A git run with hooks and the file-system monitor off; fails with git's
// trimmed standard error (possibly empty).
Result<void> run_setup_git(const std::filesystem::path& dir, const Args& args);

// The message or author field as it is used (trimmed), or nothing when it
// is not acceptable.
std::optional<std::string> initial_commit_message(std::string_view text);
std::optional<std::string> author_field(std::string_view text);

// Creates the repository when needed and records the first, empty commit;
// replies with the folder's status afterwards.
Result<GitProjectStatus> initialize_git_project(const std::string& cwd, std::string_view message,
                                                std::string_view name, std::string_view email);

}  // namespace quorvel::git
