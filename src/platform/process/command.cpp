/*
 * Collects what a child process needs through chained setters and finds the executable to run. The
 * setters only store values; nothing is checked until the command is resolved or spawned.
 * resolve_program reads the environment as it is at the time of the call, so a PATH set earlier
 * through env takes part in the search.
 */
#include "platform/process/command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quorvel::process {

// The environment is copied at construction, so later changes to this process's own do not reach
// the command.
Command::Command(std::string program)
    : program_(std::move(program)), environment_(Environment::inherit()) {}

Command& Command::arg(std::string value) {
  arguments_.push_back(std::move(value));
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  arguments_.insert(arguments_.end(), values.begin(), values.end());
  return *this;
}

Command& Command::args(std::initializer_list<std::string_view> values) {
  for (auto value : values) arguments_.emplace_back(value);
  return *this;
}

Command& Command::current_dir(std::filesystem::path directory) {
  working_directory_ = std::move(directory);
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  environment_.set(std::move(name), std::move(value));
  return *this;
}

Command& Command::env_remove(std::string_view name) {
  environment_.remove(name);
  return *this;
}

Command& Command::environment(Environment environment) {
  // Replaces the whole set, including variables set by earlier env calls, so call this one first.
  environment_ = std::move(environment);
  return *this;
}

Command& Command::standard_input(Stdio mode) {
  stdin_mode_ = mode;
  return *this;
}

Command& Command::standard_output(Stdio mode) {
  stdout_mode_ = mode;
  return *this;
}

Command& Command::standard_error(Stdio mode) {
  stderr_mode_ = mode;
  return *this;
}

// Arguments are not quoted: one argument "a b" looks like two, so the text cannot be split back.
std::string Command::display() const {
  std::string text = program_;
  for (const auto& argument : arguments_) {
    text += ' ';
    text += argument;
  }
  return text;
}

Result<std::filesystem::path> Command::resolve_program() const {
  // The path is not checked here; a missing file shows up only on starting it.
  if (program_.find('/') != std::string::npos) return std::filesystem::path(program_);
  // A PATH that is set but empty still counts, and finds nothing; only an absent one falls back to
  // this process's.
  if (auto path = environment_.get("PATH")) return find_program(program_, *path);
  const char* own_path = std::getenv("PATH");
  return find_program(program_, own_path ? own_path : "");
}

Result<std::filesystem::path> find_program(std::string_view name, std::string_view search_path) {
  if (name.empty() || name.find('/') != std::string_view::npos) return fail_errno(ENOENT);
  // A match without execute permission changes this to EACCES, but the search goes on and a later
  // runnable match still wins.
  int found_error = ENOENT;
  std::size_t start = 0;
  // For "/a:/b", of length 5, `start` goes 0, 3, 6 and the loop ends. The last entry sets it one
  // past the length.
  while (start <= search_path.size()) {
    auto end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    auto directory = search_path.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry would resolve against whatever the current
    // directory is, such as a repository being worked on.
    if (directory.empty() || directory.front() != '/') continue;
    auto candidate = std::filesystem::path(directory) / name;
    struct stat info {};
    // Directories often carry the execute bit, so access alone would accept one of that name.
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    found_error = EACCES;  // execvp too reports a match it may not run
  }
  return fail_errno(found_error);
}

}  // namespace quorvel::process
