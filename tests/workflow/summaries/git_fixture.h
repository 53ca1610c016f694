// A real git repository in a temporary folder, driven by the git program
// (testing/git_repo.h) with the repository's own identity.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/run.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace quorvel::workflow::testing_support {

// Runs git in `dir` with the identity of the repository's configuration;
// its standard output, trimmed of one final line feed.
inline std::string git_output(const std::filesystem::path& dir,
                              const std::vector<std::string>& args) {
  std::string out = quorvel::testing::git(dir, args, {.identity = std::nullopt});
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Runs a restore line the product offers, which is a shell line by design,
// through /bin/sh in `dir`.
inline void run_shell_line(const std::filesystem::path& dir, const std::string& line) {
  process::Command command("/bin/sh");
  command.arg("-c").arg(line).current_dir(dir);
  command.standard_output(process::Stdio::pipe).standard_error(process::Stdio::pipe);
  auto ran = process::run(std::move(command));
  ASSERT_TRUE(ran) << line << "\n" << ran.error().chain();
  EXPECT_TRUE(ran->success()) << line << "\n" << ran->standard_output << ran->standard_error;
}

// A repository with a committed identity of its own.
inline void init_repository(const std::filesystem::path& dir, bool with_identity = true) {
  std::filesystem::create_directories(dir);
  git_output(dir, {"init", "-q", "-b", "main", "."});
  git_output(dir, {"config", "commit.gpgsign", "false"});
  if (with_identity) {
    git_output(dir, {"config", "user.name", "Tester"});
    git_output(dir, {"config", "user.email", "t@example.com"});
  }
}

inline std::string commit_all(const std::filesystem::path& dir, const std::string& message) {
  git_output(dir, {"add", "-A"});
  git_output(dir, {"-c", "user.name=Tester", "-c", "user.email=t@example.com", "commit", "-q", "-m",
                   message});
  return git_output(dir, {"rev-parse", "HEAD"});
}

}  // namespace quorvel::workflow::testing_support
