// Real git repositories in a temporary folder, and a "git" on the PATH that
// records each run before handing it to the real one.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace quorvel::git::testing {

// Runs /usr/bin/git in `dir` with a fixed identity; fails the test on error.
std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args);
// A repository with one commit on "main".
void init_repository(const std::filesystem::path& dir);

// Puts `bin` first on this process's PATH for its lifetime; the "git" there
// appends one line per run to `log` and runs /usr/bin/git.
class CountingGit {
 public:
  explicit CountingGit(const std::filesystem::path& folder);
  ~CountingGit();
  CountingGit(const CountingGit&) = delete;
  CountingGit& operator=(const CountingGit&) = delete;
  int runs() const;
  const std::filesystem::path& bin() const { return bin_; }

 private:
  std::filesystem::path bin_;
  std::filesystem::path log_;
  std::string old_path_;
};

}  // namespace quorvel::git::testing
