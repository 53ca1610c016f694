// Test helpers: a temporary folder removed at the end of the test, and a
// deadline-bounded wait for a condition.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace quorvel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Polls `condition` until it holds or `deadline` passes; returns whether it held.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// Edits that leave a file's modification time as it was, as a copy that keeps
// times (cp -p, rsync -t) does: rewritten in place (the same inode), or
// replaced by renaming a new file over it (a new inode).
void rewrite_keeping_time(const std::filesystem::path& path, const std::string& content);
void replace_keeping_time(const std::filesystem::path& path, const std::string& content);

// How many of this process's open descriptors name `path`.
std::size_t open_descriptors_of(const std::filesystem::path& path);

// The repository's root, from QUORVEL_SOURCE_DIR set by ctest.
std::filesystem::path source_dir();

}  // namespace quorvel::testing
