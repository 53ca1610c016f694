// Writing a new session log line by line: the rewind's and the fork's
// rewritten logs, which are as long as the logs they come from and are
// therefore never held whole. Lines gather in a buffer of 1 MiB between writes.
// One writer per file, used by one thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace quorvel::store {

class LogFileWriter {
 public:
  // Creates the file with mode 0600, failing if anything is at `path`.
  static Result<LogFileWriter> create(const std::filesystem::path& path);

  // Appends `line` and a line feed.
  Result<void> line(std::string_view line);
  // The text of the next line goes here; `end_line` finishes it.
  std::string& next_line() { return buffer_; }
  Result<void> end_line();
  // Writes what is left and synchronises the file to stable storage.
  Result<void> finish();

 private:
  explicit LogFileWriter(UniqueFd file) : file_(std::move(file)) {}
  Result<void> flush_when_full();

  UniqueFd file_;
  std::string buffer_;
};

}  // namespace quorvel::store
