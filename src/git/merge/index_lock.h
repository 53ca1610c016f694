// Git's own index lock ("index.lock"), taken by the merge tool so that git
// can work on a copy of the index while every other git process is kept
// from writing it; the copy is published with one rename over the index.
//
// An `IndexLock` is move-only. While armed, the application owns the file
// and dropping the lock gives it up, leaving the real index as it was: the
// file is renamed aside to "quorvel-retired-index-<uuid>" and kept for the
// user, never deleted. `leave_in_place()` disarms it for an outcome that is
// uncertain: the file then stays as Git's lock until the user recovers. The
// lock holds no open descriptor after it was taken.
//
// Threads: one owner at a time; the calls block on the file system.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quorvel::git {

inline constexpr std::string_view kIndexBusy =
    "Git's index is busy. Wait for the other operation; do not delete its lock.";
inline constexpr std::string_view kRetiredIndexPrefix = "quorvel-retired-index-";

class IndexLock {
 public:
  IndexLock(IndexLock&& other) noexcept;
  IndexLock& operator=(IndexLock&&) = delete;
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;
  ~IndexLock();

  const std::filesystem::path& path() const { return path_; }
  bool armed() const { return armed_; }
  // The commit is about to run on the lock file: from here an outcome the
  // tool cannot verify keeps the file where it is.
  void leave_in_place() { armed_ = false; }
  // The outcome is known again (refused, or verified for publication).
  void rearm() { armed_ = true; }

 private:
  friend Result<IndexLock> take_index_lock(const std::filesystem::path& index_path);
  friend Result<void> publish_index_lock(IndexLock lock, const std::filesystem::path& destination);
  explicit IndexLock(const std::filesystem::path& index_path);

  std::filesystem::path path_;
  bool armed_ = true;
};

// The index path with its extension replaced by "lock".
std::filesystem::path index_lock_path(const std::filesystem::path& index_path);

// Creates the lock file exclusively and fills it with a flushed copy of the
// index; the busy sentence (system error as cause) when it exists.
Result<IndexLock> take_index_lock(const std::filesystem::path& index_path);

// Renames the lock over `destination`; on failure the lock is retired.
Result<void> publish_index_lock(IndexLock lock, const std::filesystem::path& destination);

}  // namespace quorvel::git
