// Real git repositories in a temporary folder, and a "git" on the PATH that
// records each run before handing it to the real one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace quorvel::git::testing {

// Runs /usr/bin/git in `dir` with a fixed identity; fails the test on error.
using quorvel::testing::git;
// A repository with one commit on "main".
inline void init_repository(const std::filesystem::path& dir) {
  quorvel::testing::init_git_repository(dir);
}
// `text` without its trailing line feeds.
std::string trimmed(std::string text);
// Sets both the access and the modification time to `seconds` since the epoch.
void set_mtime(const std::filesystem::path& path, long seconds);

// A "git" shell script first on this process's PATH for the fixture's
// lifetime; `script` is its body after "#!/bin/sh".
class FakeGit {
 public:
  FakeGit(const std::filesystem::path& folder, const std::string& script);
  ~FakeGit();
  FakeGit(const FakeGit&) = delete;
  FakeGit& operator=(const FakeGit&) = delete;
  void set_script(const std::string& script);

 private:
  std::filesystem::path bin_;
  std::string old_path_;
};

// A fake git that appends one line per run to a log and runs /usr/bin/git.
class CountingGit {
 public:
  explicit CountingGit(const std::filesystem::path& folder);
  int runs() const;

 private:
  std::filesystem::path log_;
  FakeGit git_;
};

// Environment variables of this process set for the fixture's lifetime,
// and put back as they were (or unset) afterwards.
class ScopedVariables {
 public:
  explicit ScopedVariables(const std::vector<std::pair<std::string, std::string>>& set);
  ~ScopedVariables();
  ScopedVariables(const ScopedVariables&) = delete;
  ScopedVariables& operator=(const ScopedVariables&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quorvel::git::testing
