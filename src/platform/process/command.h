// The description of a child process before it starts: the program, its
// argument vector (never a shell string), the environment it gets in full,
// its working directory and what its standard streams are connected to.
//
// A bare program name ("git") is looked up on the PATH of the command's own
// environment, or this process's PATH when the command's has none; only
// absolute PATH entries count, so an empty or relative entry never means the
// current directory. A name with a slash is used as it is.
//
// A plain value: copy it freely; one instance is not shared between threads
// while changed.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/process/environment.h"

namespace quorvel::process {

// What a standard stream of the child is connected to.
enum class Stdio {
  pipe,     // a pipe to this process
  null,     // /dev/null
  inherit,  // this process's own stream
};

class Command {
 public:
  // Standard input from /dev/null, output and error to pipes, environment
  // inherited from this process.
  explicit Command(std::string program);

  Command& arg(std::string value);
  Command& args(const std::vector<std::string>& values);
  Command& args(std::initializer_list<std::string_view> values);
  Command& current_dir(std::filesystem::path directory);
  Command& env(std::string name, std::string value);
  Command& env_remove(std::string_view name);
  Command& environment(Environment environment);
  Command& standard_input(Stdio mode);
  Command& standard_output(Stdio mode);
  Command& standard_error(Stdio mode);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  const std::optional<std::filesystem::path>& working_directory() const {
    return working_directory_;
  }
  const Environment& environment() const { return environment_; }
  Environment& environment() { return environment_; }
  Stdio standard_input() const { return stdin_mode_; }
  Stdio standard_output() const { return stdout_mode_; }
  Stdio standard_error() const { return stderr_mode_; }

  // The program and arguments joined by spaces, for logs and error texts.
  std::string display() const;

  // The executable that would run: the program as given when it holds a
  // slash, else the first match on the search path described above.
  Result<std::filesystem::path> resolve_program() const;

 private:
  std::string program_;
  std::vector<std::string> arguments_;
  std::optional<std::filesystem::path> working_directory_;
  Environment environment_;
  Stdio stdin_mode_ = Stdio::null;
  Stdio stdout_mode_ = Stdio::pipe;
  Stdio stderr_mode_ = Stdio::pipe;
};

// The first executable regular file named `name` in the absolute entries of
// `search_path` (a PATH value). Fails with "No such file or directory (os
// error 2)" when there is none.
Result<std::filesystem::path> find_program(std::string_view name, std::string_view search_path);

}  // namespace quorvel::process
