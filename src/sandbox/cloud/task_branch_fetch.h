// Fetching a cloud task's branch into the project. The service names the
// remote that holds the branch and a fetch token; git fetches the branch
// into "refs/quorvel/fetched/{branch}" (forced, no local branch touched),
// with the token handed over as an HTTP header through git's configuration
// variables, never on the command line, under a floor of 1,000 bytes per
// second over 60 seconds and an overall limit of 120 seconds. The fetched
// commits are then brought into the local branch of the same name by the
// landing's import.
//
// The remote and the branch come from the service: the remote must be an
// http(s) URL and the branch a plain branch name, so neither can be read as
// an option, widen the refspec or leave "refs/quorvel/fetched/".
//
// Threads: any thread; blocks on git and the git library (call from a
// worker holding the application's git mutation lock, as the import moves
// a branch).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/process/command.h"

namespace quorvel::sandbox::cloud {

inline constexpr int kFetchTimeLimitSeconds = 120;
inline constexpr std::string_view kFetchDidNotFinish =
    "The fetch from the cloud sandbox did not finish within {}s";
inline constexpr std::string_view kFetchFailed = "The cloud sandbox's branch could not be fetched";
inline constexpr std::string_view kFetchedButMissing =
    "The cloud sandbox's branch was fetched but is not in the project";
inline constexpr std::string_view kUnsafeCloudRemote =
    "The cloud sandbox named a repository address quorvel will not fetch from.";
inline constexpr std::string_view kUnsafeCloudBranch =
    "The cloud sandbox named a branch quorvel will not fetch.";

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct TaskBranchImport {
  // Paths left out of the local branch (".quorvel/attachments" for that folder).
  std::vector<std::string> held_back;
  // The commit the task's work was replayed onto, when it was.
  std::optional<std::string> start_commit;
  bool operator==(const TaskBranchImport&) const = default;
};

// GIT_CONFIG_COUNT=1, GIT_CONFIG_KEY_0="http.{remote}.extraHeader",
// GIT_CONFIG_VALUE_0="Authorization: Bearer {token}", in that order.
EnvPairs bearer_header_env(std::string_view remote, std::string_view token);
void apply_env_pairs(process::Command& command, const EnvPairs& pairs);

// Whether the service's names can be handed to git: an "https://" or
// "http://" URL without white space or control characters, and a branch
// that is a valid git branch name made of letters, digits and "/._-" that
// does not begin with "-".
bool is_fetchable_remote(std::string_view remote);
bool is_fetchable_branch(std::string_view branch);

Result<TaskBranchImport> fetch_cloud_branch(const std::filesystem::path& project,
                                            std::string_view remote, std::string_view token,
                                            std::string_view branch);

}  // namespace quorvel::sandbox::cloud
