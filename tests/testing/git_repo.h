// Real git for the tests' temporary repositories: one way to run it, on
// process::Command with an argument vector (never a shell string), without
// the system's configuration, and with a fixed identity for commits unless
// the call leaves it to the repository.
//
// Threads: any; a call blocks until git ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/process/run.h"

namespace quorvel::testing {

struct GitIdentity {
  std::string name = "Test";
  std::string email = "test@example.invalid";
};

struct GitOptions {
  // Author and committer of the run's commits (GIT_AUTHOR_* and
  // GIT_COMMITTER_*); none leaves them to the repository's configuration.
  std::optional<GitIdentity> identity = GitIdentity{};
  // Given on standard input.
  std::string input{};
  // More environment for the run.
  std::vector<std::pair<std::string, std::string>> env{};
};

// Runs /usr/bin/git in `dir`, however it ends.
Result<process::Output> run_git_in(const std::filesystem::path& dir,
                                   const std::vector<std::string>& args,
                                   const GitOptions& options = {});

// Runs /usr/bin/git in `dir`; the test fails when git does not start or does
// not succeed. Its standard output.
std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                const GitOptions& options = {});

// `git` without the final line feeds of its output (one line such as a
// commit id).
std::string git_line(const std::filesystem::path& dir, const std::vector<std::string>& args,
                     const GitOptions& options = {});

// `dir` (made when missing) as a repository on "main" with one commit of
// "a.txt" holding "a\n".
void init_git_repository(const std::filesystem::path& dir);

}  // namespace quorvel::testing
