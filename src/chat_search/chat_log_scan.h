// Reading one session's event log for the chat search, through the log
// cache: the searchable texts (the main agent's user messages, its replies
// and the final texts of its turns) are offered in file order to a handler,
// first those the cache already holds, then those read from where the cache
// stops. The log is opened without following links and must be a private
// regular file; a log that changes while it is read is reported as changed.
// Each search has a budget of 8 seconds and 256 MiB read, and stops at its
// next check point once the search generation moves on.
//
// Threads: the caller holds the cache (`lock_chat_search_cache`); blocking
// file work, run it on the pool.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "chat_search/chat_line_filter.h"
#include "chat_search/chat_search_cache.h"

namespace quorvel::chat_search {

inline constexpr std::chrono::seconds kSearchTimeBudget{8};
inline constexpr std::uint64_t kSearchByteBudget = 268'435'456;
inline constexpr std::uint64_t kLongestLogLine = 2'097'152;
// The most one read takes; a caller's read buffer holds at least this much.
inline constexpr std::size_t kLogReadSize = 65'536;

class SearchBudget {
 public:
  SearchBudget(const std::atomic<std::uint64_t>& generation_counter, std::uint64_t generation,
               SteadyTime started)
      : counter_(&generation_counter), generation_(generation), started_(started) {}

  bool cancelled() const { return counter_->load() != generation_; }
  bool out_of_time() const;
  std::uint64_t bytes_left() const { return kSearchByteBudget - bytes_taken_; }
  std::uint64_t bytes_taken() const { return bytes_taken_; }
  void take(std::uint64_t bytes) { bytes_taken_ += bytes; }

 private:
  const std::atomic<std::uint64_t>* counter_;
  std::uint64_t generation_;
  SteadyTime started_;
  std::uint64_t bytes_taken_ = 0;
};

enum class LogScanKind { kCancelled, kMissing, kUnreadable, kChanged, kScanned };

struct LogScanOutcome {
  LogScanKind kind = LogScanKind::kScanned;
  bool partial = false;
};

// Given the stored text and its lower-cased form; true when the caller's
// hit is final and the scan may stop.
using TextHandler = std::function<bool(const std::string& text, const std::string& lower)>;

// With a filter, lines it rules out (readable records whose text cannot
// match) are passed over unparsed: they do not reach the handler, and the
// entry caches no further than the first of them; a line the parser
// refuses is still skipped and marks the scan partial. A filter that uses
// the search's own test, on a read that offers no text to the end of the
// log, leaves its words in the entry: a scan for them, or for more, reads
// nothing past the entry's offset. Scans that run at once share the cache
// under `cache_guard`. A thread that scans many logs can lend each scan the
// same `read_buffer` (at least `kLogReadSize` bytes); without one, the scan
// makes its own.
LogScanOutcome scan_chat_log(ChatSearchCache& cache, const std::filesystem::path& sessions_dir,
                             std::string_view session_id, SearchBudget& budget,
                             const TextHandler& handler, const ChatLineFilter* filter = nullptr,
                             std::mutex* cache_guard = nullptr, std::span<char> read_buffer = {});

// The Unicode default full lower-case mapping, final sigma included.
std::string lower_text(std::string_view text);
// What `g_utf8_validate_len` answers for `text`: valid UTF-8 without NUL.
bool valid_utf8_text(std::string_view text);
// Whether `lower_text` changes only the ASCII letters of `text`: all it
// holds beyond ASCII is punctuation without case, in a locale whose rules
// for ASCII letters are the usual ones.
bool lowers_as_ascii(std::string_view text);
// Copies `size` bytes, ASCII letters lower-cased when `lower` says so;
// true when one of them is outside ASCII.
bool copy_lowering_ascii(const char* from, char* to, std::size_t size, bool lower);
// The 64 bytes of `text` from `base` on, for reading a block at a time: the
// last, shorter block copied into `padded` and ended by zero bytes.
const char* block_of(std::string_view text, std::size_t base, std::array<char, 64>& padded);

}  // namespace quorvel::chat_search
