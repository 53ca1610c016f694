// Which native context schema a session's `pi` history needs, read from the
// agent's own session file. The per-line step looks only at the few records
// that matter (context-window records, fresh-context requests, and what
// cancels a pending request); the file scan resumes where the last scan of
// the same file stopped, checked by the file's identity and the 64 bytes
// before the resume point, so a long history is read once and afterwards
// only its new lines. `scan_context_window_cached` keeps one resume point per
// path in a process-wide cache of bounded size (least recently used out).
//
// Threads: every function may be called from any thread; the scans block on
// the file system (call from a worker). The cache's lock is never held
// across a scan.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::harness {

inline constexpr std::string_view kFreshContextConfirmation =
    "Requested a fresh Pi context after this complete tool batch succeeds.";
inline constexpr std::string_view kContextScanFailed =
    "could not inspect native history compatibility";
inline constexpr std::size_t kContextScanTail = 64;
inline constexpr std::size_t kContextScanCacheEntries = 256;

struct ContextScanState {
  std::uint64_t version = 0;
  // A fresh context was requested and neither taken up nor cancelled since.
  bool fresh = false;
  bool operator==(const ContextScanState&) const = default;
};

struct ContextScanCheckpoint {
  dev_t device = 0;
  ino_t inode = 0;
  // The end of the last complete line read.
  std::uint64_t offset = 0;
  // The bytes just before `offset` (at most 64).
  std::string tail;
  ContextScanState state;
  bool operator==(const ContextScanCheckpoint&) const = default;
};

struct ContextScan {
  std::uint64_t context_version = 0;
  // None when the file does not exist.
  std::optional<ContextScanCheckpoint> checkpoint;
};

bool is_fresh_context_result(const nlohmann::json& content);
void track_context_window_line(ContextScanState& state, std::string_view line);
// A missing file gives version 0 and no checkpoint.
Result<ContextScan> scan_context_window_log(const std::filesystem::path& path,
                                            const std::optional<ContextScanCheckpoint>& previous);

// The resume points of scanned files, keyed by path compared component by
// component ("/a//b/" is "/a/b").
class ContextScanCache {
 public:
  explicit ContextScanCache(std::size_t capacity = kContextScanCacheEntries);
  // Scans with the path's last checkpoint and keeps the new one; a failed
  // scan ("could not inspect native history compatibility") leaves the old.
  Result<std::uint64_t> scan(const std::filesystem::path& path);
  std::optional<ContextScanCheckpoint> checkpoint(const std::filesystem::path& path);
  std::size_t size();

 private:
  void store(const std::string& key, std::optional<ContextScanCheckpoint> checkpoint);

  std::size_t capacity_;
  std::mutex mutex_;
  // Most recently used first.
  std::list<std::pair<std::string, ContextScanCheckpoint>> entries_;        // guarded by mutex_
  std::map<std::string, decltype(entries_)::iterator, std::less<>> index_;  // guarded by mutex_
};

// The process's cache.
Result<std::uint64_t> scan_context_window_cached(const std::filesystem::path& path);

}  // namespace quorvel::harness
