/*
 * Keeps one process-wide map of session logs behind a mutex, which a `CacheHold` owns for as long
 * as a caller uses the map. Entries are taken out, changed by the caller and stored back, and the
 * byte total follows each move. The end of a search is noted under a second mutex; the idle
 * release reads that time first and then tries for the map.
 */
#include "chat_search/chat_search_cache.h"

#include <algorithm>
#include <exception>

namespace quorvel::chat_search {
namespace {

std::uint64_t share_of(const std::filesystem::path& path, const CachedLog& entry) {
  // A fresh entry of 256 bytes under a path of 50 characters counts 256 + 100 + 128 = 484.
  return entry.bytes + 2 * path.native().size() + 128;
}

struct Process {
  std::mutex cache_mutex;
  ChatSearchCache cache;
  bool unusable = false;  // under cache_mutex
  std::mutex finished_mutex;
  std::optional<SteadyTime> last_search_finished;
};

Process& process() {
  static Process* made = new Process();  // outlives every thread's last search
  return *made;
}

}  // namespace

std::optional<CachedLog> ChatSearchCache::take(const std::filesystem::path& path) {
  auto found = entries_.find(path);
  if (found == entries_.end()) return std::nullopt;
  total_ -= share_of(found->first, found->second);
  CachedLog entry = std::move(found->second);
  // `store` evicts by passing the map's own key, so `path` may refer into the node erased here and
  // must not be read afterwards.
  entries_.erase(found);
  return entry;
}

void ChatSearchCache::store(const std::filesystem::path& path, CachedLog entry) {
  // A scan takes its entry out first; one left behind is replaced.
  (void)take(path);
  entry.last_used = ++clock_;
  total_ += share_of(path, entry);
  entries_.emplace(path, std::move(entry));
  // The newest stamp makes the new entry the last to go, but one whose share alone passes the byte
  // limit goes too, leaving an empty map and a total of zero.
  while (total_ > kCacheByteLimit || entries_.size() > kCacheEntryLimit) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
      return a.second.last_used < b.second.last_used;
    });
    (void)take(oldest->first);
  }
}

void ChatSearchCache::prune(const std::vector<std::filesystem::path>& live) {
  std::vector<std::filesystem::path> gone;
  for (const auto& [path, entry] : entries_) {
    if (std::find(live.begin(), live.end(), path) == live.end()) gone.push_back(path);
  }
  for (const auto& path : gone) (void)take(path);
}

void ChatSearchCache::clear() {
  entries_.clear();
  total_ = 0;
  clock_ = 0;
}

CacheHold::CacheHold(std::unique_lock<std::mutex> lock, ChatSearchCache* cache)
    : lock_(std::move(lock)), cache_(cache), exceptions_(std::uncaught_exceptions()) {}

// The moved-from hold no longer owns the lock, so its destructor marks nothing.
CacheHold::CacheHold(CacheHold&& other) noexcept
    : lock_(std::move(other.lock_)), cache_(other.cache_), exceptions_(other.exceptions_) {}

CacheHold::~CacheHold() {
  // Left by an exception: what the search did to the cache is unknown.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) process().unusable = true;
}

// The mutex is not recursive: a thread that already holds the cache must not call this or
// `forget_chat_log`.
std::optional<CacheHold> lock_chat_search_cache() {
  auto& state = process();
  std::unique_lock lock(state.cache_mutex);
  if (state.unusable) return std::nullopt;
  return CacheHold(std::move(lock), &state.cache);
}

void note_search_finished(SteadyTime now) {
  auto& state = process();
  std::lock_guard lock(state.finished_mutex);
  state.last_search_finished = now;
}

std::filesystem::path chat_log_path(const std::filesystem::path& sessions_dir,
                                    std::string_view session_id) {
  return sessions_dir / (std::string(session_id) + ".jsonl");
}

bool release_idle_chat_search_cache(SteadyTime now) {
  auto& state = process();
  std::lock_guard finished(state.finished_mutex);
  if (!state.last_search_finished) return false;
  // A clock that seems to run backwards is not idle.
  if (now < *state.last_search_finished || now - *state.last_search_finished < kCacheIdle)
    return false;
  // Waiting here would keep `finished_mutex` locked for the rest of a running search.
  std::unique_lock cache(state.cache_mutex, std::try_to_lock);
  if (!cache.owns_lock() || state.unusable) return false;
  state.cache.clear();
  // With no time noted, later calls return false until another search ends.
  state.last_search_finished.reset();
  return true;
}

void forget_chat_log(const std::filesystem::path& sessions_dir, std::string_view session_id) {
  if (auto hold = lock_chat_search_cache())
    (void)(*hold)->take(chat_log_path(sessions_dir, session_id));
}

}  // namespace quorvel::chat_search
