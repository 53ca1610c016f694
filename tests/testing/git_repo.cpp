/*
 * Runs git for tests and turns an unsuccessful run into a recorded failure, on which the test
 * carries on with whatever output there was.
 */
#include "testing/git_repo.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace quorvel::testing {

std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                const GitOptions& options) {
  auto output = run_git_in(dir, args, options);
  EXPECT_TRUE(output && output->success())
      << "git " << (args.empty() ? "" : args.front()) << " in " << dir.string() << ": "
      << (output ? output->standard_error : output.error().chain());
  return output ? output->standard_output : std::string();
}

// Output "abc\n\n" becomes "abc"; other trailing whitespace stays.
std::string git_line(const std::filesystem::path& dir, const std::vector<std::string>& args,
                     const GitOptions& options) {
  std::string out = git(dir, args, options);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void init_git_repository(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // Naming the branch keeps it independent of the user's init.defaultBranch.
  git(dir, {"init", "-q", "-b", "main"});
  write_file(dir / "a.txt", "a\n");
  git(dir, {"add", "a.txt"});
  git(dir, {"commit", "-q", "-m", "first"});
}

}  // namespace quorvel::testing
