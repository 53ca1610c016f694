/*
 * Brings a branch from a remote named by the service into the project in two stages. The remote,
 * branch and token are checked first, then git fetches the branch into a private reference, and
 * only after that succeeds does land_fetched_task_branch bring the commits into the local branch.
 * The token travels in environment variables that git reads as configuration.
 */
#include "sandbox/cloud/task_branch_fetch.h"

#include <fmt/format.h>

#include <chrono>

#include "git/runner.h"
#include "platform/process/run.h"
#include "sandbox/cloud/cloud_git.h"
#include "sandbox/land/task_branch.h"

namespace quorvel::sandbox::cloud {
namespace {

bool has_space_or_control(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control
    // character; the cast keeps it above 0x7f.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// Leaves out ":", "+" and "*", which have a meaning of their own in a refspec, as well as "~", "^"
// and "@".
bool is_branch_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '.' || c == '_' || c == '-';
}

}  // namespace

// The remote is part of the configuration key, so git adds the header only to requests for URLs
// matching that remote. The count must equal the number of numbered key and value pairs, here one.
EnvPairs bearer_header_env(std::string_view remote, std::string_view token) {
  return {{"GIT_CONFIG_COUNT", "1"},
          {"GIT_CONFIG_KEY_0", fmt::format("http.{}.extraHeader", remote)},
          {"GIT_CONFIG_VALUE_0", fmt::format("Authorization: Bearer {}", token)}};
}

void apply_env_pairs(process::Command& command, const EnvPairs& pairs) {
  for (const auto& [name, value] : pairs) command.env(name, value);
}

// The prefix match is case-sensitive, so a scheme written in capitals is refused.
bool is_fetchable_remote(std::string_view remote) {
  if (!remote.starts_with("https://") && !remote.starts_with("http://")) return false;
  return !has_space_or_control(remote);
}

bool is_fetchable_branch(std::string_view branch) {
  if (branch.empty() || branch.front() == '-' || branch.front() == '/' || branch.back() == '/' ||
      branch.back() == '.') {
    return false;
  }
  for (const char c : branch) {
    if (!is_branch_character(c)) return false;
  }
  if (branch.find("..") != std::string_view::npos || branch.find("//") != std::string_view::npos) {
    return false;
  }
  // Checks each part between slashes. For "a/b.lock", of 8 characters, the first round takes "a"
  // and moves start to 2; the second finds no slash, takes "b.lock" and refuses the name. After a
  // last part that passes, start is one past the size, which ends the loop.
  std::size_t start = 0;
  while (start <= branch.size()) {
    std::size_t end = branch.find('/', start);
    if (end == std::string_view::npos) end = branch.size();
    const std::string_view component = branch.substr(start, end - start);
    if (component.starts_with(".") || component.ends_with(".lock")) return false;
    start = end + 1;
  }
  return true;
}

Result<TaskBranchImport> fetch_cloud_branch(const std::filesystem::path& project,
                                            std::string_view remote, std::string_view token,
                                            std::string_view branch) {
  if (!is_fetchable_remote(remote)) return fail(std::string(kUnsafeCloudRemote));
  if (!is_fetchable_branch(branch)) return fail(std::string(kUnsafeCloudBranch));
  // A line break in the token would add a header of its own.
  if (has_space_or_control(token))
    return fail(std::string(kFetchFailed) + ": the token is malformed");

  // The prefix keeps the fetched commits apart from local branches; the "+" in the refspec lets a
  // later fetch replace this reference even when the task's branch was rewritten.
  const std::string fetched = std::string(kFetchedReferencePrefix) + std::string(branch);
  // The -c settings must precede "fetch" to count as git's own options. protocol.allow=never
  // refuses every transport by default, and the two specific settings then open https and http.
  process::Command command = git::new_git_command(
      project,
      {"-c", "http.lowSpeedLimit=1000", "-c", "http.lowSpeedTime=60",
       // Only the web transports: no "ext::" or file remotes, whatever the URL says.
       "-c", "protocol.allow=never", "-c", "protocol.https.allow=always", "-c",
       "protocol.http.allow=always", "fetch", "--no-recurse-submodules", "--end-of-options",
       std::string(remote), fmt::format("+refs/heads/{}:{}", branch, fetched)});
  apply_env_pairs(command, bearer_header_env(remote, token));
  // Three outcomes are told apart below: git could not be run, it ran past the limit, or it
  // finished with a failing status, in which case its own message is passed on.
  auto output = run_git_bounded(std::move(command), std::nullopt,
                                std::chrono::seconds(kFetchTimeLimitSeconds));
  if (!output) return fail(output.error().context("git fetch from the cloud sandbox"));
  if (output->timed_out) {
    return fail(fmt::format(fmt::runtime(kFetchDidNotFinish), kFetchTimeLimitSeconds));
  }
  if (!output->status.success()) {
    return fail(fmt::format("{}: {}", kFetchFailed, git_error_text(*output)));
  }
  // Reached only after a successful fetch, because the landing reads the reference that the fetch
  // has just written. An empty answer means the branch was not found there and is reported as an
  // error.
  auto landing = QV_TRY(land_fetched_task_branch(project, branch));
  if (!landing) return fail(std::string(kFetchedButMissing));
  return TaskBranchImport{std::move(landing->held_back), std::move(landing->local_start)};
}

}  // namespace quorvel::sandbox::cloud
