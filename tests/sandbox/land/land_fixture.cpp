/*
 * Gives the landing tests a private home and data folder and thin wrappers around git and the file
 * system. Each folder is set up on first use, put into the process environment and shared by every
 * later test in the process. git_in and git_with_input fail the test when git fails, whereas
 * rev_parse turns a name that does not resolve into an empty string, so tests can also check that
 * something is absent.
 */
#include "land_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/process/run.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox::testing {
namespace fs = std::filesystem;

namespace {
// A line feed at the end adds no empty line: "a\nb\n" and "a\nb" both give two lines, while an
// empty line in the middle is kept.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Without a final line feed this lands one past the size, which ends the loop.
    start = end + 1;
  }
  return lines;
}
}  // namespace

const fs::path& use_private_app_data() {
  // Declared before the flag, whose initializer reads it. As function statics both are initialized
  // once, so later calls just answer the path.
  static const quorvel::testing::TempDir dir;
  static const bool set = [] {
    ::setenv("QUORVEL_HOME", (dir.path() / "data").c_str(), 1);
    return true;
  }();
  (void)set;
  return dir.path();
}

const fs::path& use_private_user_home() {
  // Removed when the process ends.
  static const quorvel::testing::TempDir dir;
  static const bool prepared = [] {
    const fs::path& root = dir.path();
    // Both files are in place before HOME and XDG_CONFIG_HOME point at them.
    put_file(root / "home/.gitconfig",
             "[user]\n\tname = Global User\n\temail = global@example.invalid\n");
    put_file(root / "config/git/ignore", "*.secret\n");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    return true;
  }();
  (void)prepared;
  return dir.path();
}

// Asking for the path also sets up the private home if that has not happened yet.
fs::path global_ignore_file() { return use_private_user_home() / "config/git/ignore"; }

std::string git_in(const fs::path& dir, const std::vector<std::string>& args) {
  return git_with_input(dir, args, {});
}

std::string git_with_input(const fs::path& dir, const std::vector<std::string>& args,
                           const std::string& input) {
  return quorvel::testing::git(dir, args, {.identity = std::nullopt, .input = input});
}

std::string rev_parse(const fs::path& repo, const std::string& revision) {
  // Runs git directly because git_in would fail the test, and here a revision that names nothing
  // is an ordinary answer. A git that cannot be started gives "" as well.
  process::Command command("/usr/bin/git");
  command.current_dir(repo).args({"rev-parse", "--verify", "-q", revision});
  auto output = process::run(std::move(command));
  if (!output || !output->success()) return {};
  return chomp(output->standard_output);
}

std::string tree_listing(const fs::path& repo, const std::string& revision) {
  std::string listing;
  // For example "100644 blob 5f3a<TAB>src/a.txt" becomes "100644 src/a.txt", with the object id
  // left out.
  for (const auto& line : split_lines(git_in(repo, {"ls-tree", "-r", revision}))) {
    // "mode type id<TAB>path"
    listing += line.substr(0, line.find(' ')) + " " + line.substr(line.find('\t') + 1) + "\n";
  }
  return listing;
}

void init_repository(const fs::path& dir,
                     const std::vector<std::pair<std::string, std::string>>& files) {
  fs::create_directories(dir);
  // Naming the branch makes the result independent of git's configured default.
  git_in(dir, {"init", "-q", "-b", "main"});
  for (const auto& [path, text] : files) {
    put_file(dir / path, text);
    git_in(dir, {"add", "--", path});
  }
  // Allowed to be empty so that a repository without files still gets its first commit.
  git_in(dir, {"commit", "-q", "--allow-empty", "-m", "first"});
}

std::string chomp(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void put_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  quorvel::testing::write_file(path, content);
}

void write_executable(const fs::path& path, const std::string& script) {
  put_file(path, script);
  ::chmod(path.c_str(), 0755);
}

}  // namespace quorvel::sandbox::testing
