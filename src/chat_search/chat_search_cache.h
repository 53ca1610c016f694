// The chat search's memory of session logs: for each log, the searchable
// texts already read from it (stored and lower-cased), the file's identity
// when they were read and how far they reach, so that a search over an
// unchanged log reads only what is new; and the last few sets of words
// that no text past that point matches, so that a search repeated over it,
// or narrowed by more words, reads none of it again. One cache per process,
// bounded to 32 MiB and 256 logs (the least recently stored go first),
// emptied ten minutes after the last search.
//
// A search holds the cache for its whole run (`lock_chat_search_cache`);
// one that ends by an exception while holding it leaves the cache unusable
// for the rest of the process. Deleting a session drops its log's entry.
//
// Threads: any. The cache and the time of the last search each sit behind
// their own mutex; the idle release only tries the cache's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::chat_search {

inline constexpr std::uint64_t kCacheByteLimit = 33'554'432;
inline constexpr std::size_t kCacheEntryLimit = 256;
inline constexpr std::uint64_t kEntryByteLimit = 4'194'304;
inline constexpr std::uint64_t kNewEntryBytes = 256;
inline constexpr std::chrono::seconds kCacheIdle{600};

using SteadyTime = std::chrono::steady_clock::time_point;

struct CachedLine {
  std::string text;
  std::string lower;
  // The byte offset just past the line's line feed.
  std::uint64_t end_offset = 0;
};

// The log file as its status gave it; any difference means a new file.
struct LogIdentity {
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;
  std::uint64_t links = 0;
  friend bool operator==(const LogIdentity&, const LogIdentity&) = default;
};

// Query words that no text of a log past the entry's offset matches: a
// scan for them read from there to the end and let no line through its
// filter. A search for these words, or for more, reads none of it again.
struct UnmatchedWords {
  std::vector<std::string> words;
  bool partial = false;  // that read passed over a line too long, or ended inside a line
};

// At most this many are kept for one log, the oldest dropped first.
inline constexpr std::size_t kUnmatchedLimit = 4;

struct CachedLog {
  std::optional<std::uint64_t> skipped_at;
  std::vector<CachedLine> lines;
  LogIdentity identity;
  std::uint64_t offset = 0;
  std::vector<UnmatchedWords> unmatched;  // charged to `bytes`
  std::uint64_t bytes = kNewEntryBytes;
  std::uint64_t last_used = 0;
  bool complete = false;
};

class ChatSearchCache {
 public:
  // Removes the path's entry and gives it.
  std::optional<CachedLog> take(const std::filesystem::path& path);
  // Inserts the entry with a new use stamp, then evicts the least recently
  // stored entries while over either limit.
  void store(const std::filesystem::path& path, CachedLog entry);
  // Drops every entry whose path is not one of `live`.
  void prune(const std::vector<std::filesystem::path>& live);
  void clear();

  std::size_t size() const { return entries_.size(); }
  // The bytes charged: each entry's plus twice its path's length plus 128.
  std::uint64_t total() const { return total_; }

 private:
  std::map<std::filesystem::path, CachedLog> entries_;
  std::uint64_t total_ = 0;
  std::uint64_t clock_ = 0;
};

// Exclusive use of the process's cache while it lives.
class CacheHold {
 public:
  CacheHold(CacheHold&&) noexcept;
  CacheHold& operator=(CacheHold&&) = delete;
  ~CacheHold();
  ChatSearchCache& operator*() const { return *cache_; }
  ChatSearchCache* operator->() const { return cache_; }

 private:
  friend std::optional<CacheHold> lock_chat_search_cache();
  CacheHold(std::unique_lock<std::mutex> lock, ChatSearchCache* cache);
  std::unique_lock<std::mutex> lock_;
  ChatSearchCache* cache_;
  int exceptions_;
};

// Waits for the cache; none when it is unusable.
std::optional<CacheHold> lock_chat_search_cache();
// Every search that had the cache ends with this.
void note_search_finished(SteadyTime now);
// The sessions folder joined with "<id>.jsonl": the cache's key.
std::filesystem::path chat_log_path(const std::filesystem::path& sessions_dir,
                                    std::string_view session_id);
// Empties the cache when the last search finished at least ten minutes
// before `now`, unless a search holds it; true when it was emptied.
bool release_idle_chat_search_cache(SteadyTime now);
// A deleted session's log leaves the cache.
void forget_chat_log(const std::filesystem::path& sessions_dir, std::string_view session_id);

}  // namespace quorvel::chat_search
