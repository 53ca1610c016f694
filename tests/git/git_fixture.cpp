/*
 * Changes the environment of the test process for a scope and undoes it on destruction. FakeGit
 * puts its own folder in front of PATH, and CountingGit builds on it with a script that logs a
 * line and then runs the real git. The destructors write back what the constructors read, so
 * overlapping fixtures must end in reverse order of creation.
 */
#include "git_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

namespace quorvel::git::testing {
namespace fs = std::filesystem;

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void set_mtime(const fs::path& path, long seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

FakeGit::FakeGit(const fs::path& folder, const std::string& script) : bin_(folder / "bin") {
  fs::create_directories(bin_);
  set_script(script);
  const char* path = std::getenv("PATH");
  old_path_ = path ? path : "";
  ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
}

FakeGit::~FakeGit() { ::setenv("PATH", old_path_.c_str(), 1); }

void FakeGit::set_script(const std::string& script) {
  quorvel::testing::write_file(bin_ / "git", "#!/bin/sh\n" + script);
  ::chmod((bin_ / "git").c_str(), 0755);
}

// The script names git by its full path, since a plain "git" would find this script on PATH again.
CountingGit::CountingGit(const fs::path& folder)
    : log_(folder / "git-runs.log"),
      git_(folder, "echo run >> '" + log_.string() + "'\nexec /usr/bin/git \"$@\"\n") {}

int CountingGit::runs() const {
  const std::string text = quorvel::testing::read_file(log_);
  int count = 0;
  for (char c : text) count += c == '\n';
  return count;
}

ScopedVariables::ScopedVariables(const std::vector<std::pair<std::string, std::string>>& set) {
  for (const auto& [name, value] : set) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

ScopedVariables::~ScopedVariables() {
  // A name listed twice has the first new value saved in its second entry, so only undoing
  // backwards ends on the original.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

}  // namespace quorvel::git::testing
