// `FileMemo<Value>`: what was last read from one file, kept with the file's
// stamp (device, inode, size, modification and change times to the
// nanosecond), so that reading the unchanged file again is answered from
// memory. Every rewrite through a rename makes a new inode and a write in
// place moves the change time, so a changed file is read at once. File times
// come from a clock that ticks in jiffies (whole seconds on some file
// systems), so two writes within one tick can leave the same stamp: a file
// changed less than `kFileSettledAfter` before it was read is not kept and is
// read afresh every time. One entry: reading another path replaces it. A
// read that fails, or a file that changed while it was read, is not kept.
//
// Threads: any. The lock is held only to look at or replace the entry, never
// across the read, so two threads may both read a changed file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/poisonable.h"
#include "base/result.h"

namespace quorvel {

inline constexpr std::chrono::seconds kFileSettledAfter{2};

// What tells one version of a file from another.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (links followed); none when it cannot be
// read (nothing there, no permission).
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Whether a file with `stamp` was last changed at least `kFileSettledAfter`
// before `now`: a later change cannot leave the same stamp.
bool file_settled(const FileStamp& stamp, Clock::WallTime now);

template <typename Value>
class FileMemo {
 public:
  explicit FileMemo(std::shared_ptr<const Clock> clock = SystemClock::instance())
      : clock_(std::move(clock)) {}
  FileMemo(const FileMemo&) = delete;
  FileMemo& operator=(const FileMemo&) = delete;

  // The value `read()` gives for the file at `path`: the kept one while the
  // file's stamp is the one it had when that was read, else `read()` again.
  template <typename Read>
  Result<Value> get(const std::filesystem::path& path, Read&& read) {
    const auto before = file_stamp(path);
    if (auto kept = kept_for(path, before)) return *kept;
    Result<Value> value = read();
    if (!value || !before || file_stamp(path) != before ||
        !file_settled(*before, clock_->wall_now()))
      return value;
    Entry kept{path, *before, std::make_shared<const Value>(*value)};
    auto entry = entry_.lock();
    *entry = std::move(kept);
    entry.repaired();
    return value;
  }

 private:
  std::shared_ptr<const Value> kept_for(const std::filesystem::path& path,
                                        const std::optional<FileStamp>& stamp) {
    if (!stamp) return nullptr;
    auto entry = entry_.lock();
    if (entry.poisoned() || entry->path != path || entry->stamp != *stamp) return nullptr;
    return entry->value;
  }

  struct Entry {
    std::filesystem::path path;
    FileStamp stamp;
    std::shared_ptr<const Value> value;
  };
  std::shared_ptr<const Clock> clock_;
  Poisonable<Entry> entry_;
};

}  // namespace quorvel
