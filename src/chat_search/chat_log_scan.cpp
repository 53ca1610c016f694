#include "chat_search/chat_log_scan.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <memory>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json_reader.h"
#include "base/unique_fd.h"

namespace quorvel::chat_search {
namespace {

// Reads grow from the first size to the most (`kLogReadSize`): a scan that
// stops at its first lines reads little, a long one reads in blocks whose
// raw bytes can often be ruled out at once. A block stays in the core's own
// cache while it is tried.
constexpr std::size_t kFirstReadSize = 16'384;
constexpr std::uint64_t kLineOverhead = 112;

bool valid_session_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    if (!fine) return false;
  }
  return true;
}

LogIdentity identity_of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_size),
          static_cast<std::int64_t>(status.st_mtim.tv_sec),
          static_cast<std::int64_t>(status.st_mtim.tv_nsec),
          static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::int64_t>(status.st_ctim.tv_sec),
          static_cast<std::int64_t>(status.st_ctim.tv_nsec),
          static_cast<std::uint64_t>(status.st_nlink)};
}

std::optional<LogIdentity> identity_now(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return identity_of(status);
}

// What one log line holds: unreadable, readable without text, or a text.
enum class LineKind { kUnreadable, kNoText, kText };

struct Member {
  json::Value value;
  bool seen = false;
};

// Fills `member` for `key`; false when the key was given twice.
bool take_member(json::Value object, std::string_view key, Member& member) {
  for (std::size_t i = 0; i < object.size(); ++i) {
    if (object.key(i) != key) continue;
    if (member.seen) return false;
    member.value = object.member_value(i);
    member.seen = true;
  }
  return true;
}

LineKind read_line(json::Document& document, std::string_view line, std::string& text) {
  if (!document.parse(line)) return LineKind::kUnreadable;
  const json::Value root = document.root();
  Member subagent{root, false};
  Member payload{root, false};
  if (root.is_object()) {
    if (!take_member(root, "subagent", subagent) || !take_member(root, "payload", payload))
      return LineKind::kUnreadable;
    if (!payload.seen) return LineKind::kUnreadable;
  } else if (root.is_array() && root.size() == 2) {
    subagent = {root.element(0), true};
    payload = {root.element(1), true};
  } else {
    return LineKind::kUnreadable;
  }
  const json::Value body = payload.value;
  if (!body.is_object()) return LineKind::kUnreadable;
  Member type{body, false};
  if (!take_member(body, "type", type) || !type.seen || !type.value.is_string())
    return LineKind::kUnreadable;
  const std::string_view tag = type.value.string();
  const bool message = tag == "user_message" || tag == "assistant_text";
  if (!message && tag != "turn_completed") return LineKind::kNoText;
  Member field{body, false};
  if (!take_member(body, message ? "text" : "finalText", field)) return LineKind::kUnreadable;
  if (message && (!field.seen || !field.value.is_string())) return LineKind::kUnreadable;
  if (!message && field.seen && !field.value.is_string() && !field.value.is_null())
    return LineKind::kUnreadable;
  const bool main_agent = !subagent.seen || subagent.value.is_null();
  if (!main_agent || !field.seen || !field.value.is_string()) return LineKind::kNoText;
  text.assign(field.value.string());
  return LineKind::kText;
}

class Scan {
 public:
  Scan(CachedLog& entry, SearchBudget& budget, const TextHandler& handler,
       const ChatLineFilter* filter)
      : entry_(entry), budget_(budget), handler_(handler), filter_(filter) {}

  enum class End { kFinal, kStopped, kOutOfTime, kCancelled, kSeekFailed };

  End offer_cached() {
    for (const CachedLine& line : entry_.lines) {
      if (budget_.cancelled()) return End::kCancelled;
      if (budget_.out_of_time()) {
        partial = true;
        return End::kOutOfTime;
      }
      if (entry_.skipped_at && *entry_.skipped_at <= line.end_offset) partial = true;
      if (handler_(line.text, line.lower)) return End::kFinal;
    }
    if (entry_.skipped_at) partial = true;
    return End::kStopped;
  }

  End read_rest(int fd, std::span<char> given) {
    if (::lseek(fd, static_cast<off_t>(entry_.offset), SEEK_SET) < 0) {
      partial = true;
      return End::kSeekFailed;
    }
    position_ = entry_.offset;
    std::unique_ptr<char[]> storage;
    if (given.size() < kLogReadSize) storage = std::make_unique_for_overwrite<char[]>(kLogReadSize);
    char* const buffer = storage ? storage.get() : given.data();
    std::size_t filled = 0;
    std::size_t used = 0;
    std::size_t unfiltered = 0;  // where the lines not yet tried as a whole start
    std::size_t read_size = kFirstReadSize;
    for (std::uint64_t step = 0;; ++step) {
      if (budget_.cancelled()) return End::kCancelled;
      // The clock is read every 64 pieces, a few microseconds apart.
      if (budget_.bytes_left() == 0 || (step % 64 == 0 && budget_.out_of_time())) {
        partial = true;
        return End::kStopped;
      }
      if (used == filled) {
        const ssize_t got = ::read(fd, buffer, read_size);
        read_size = std::min(read_size * 2, kLogReadSize);
        if (got < 0) {
          if (errno == EINTR) continue;
          partial = true;
          return End::kStopped;
        }
        if (got == 0) break;
        filled = static_cast<std::size_t>(got);
        used = 0;
        unfiltered = 0;
        texts_ruled_out_until_ = 0;
      }
      std::string_view rest(buffer + used, filled - used);
      bool judged = false;  // the next line is one the filter let through
      if (filter_ && line_.empty() && !skipping_ && used >= unfiltered) {
        // The whole lines of what was read, tried at once.
        const std::size_t last = rest.rfind('\n');
        const std::size_t whole = last == std::string_view::npos ? 0 : last + 1;
        unfiltered = used + whole;
        if (whole > 0 && whole <= budget_.bytes_left() && position_ >= test_again_at_) {
          if (!filter_->may_match(rest.substr(0, whole))) {
            // No text there can match: only whether each line is readable counts.
            failed_tests_ = 0;
            texts_ruled_out_until_ = unfiltered;
          } else {
            // A test that rules nothing out was a pass for nothing: after each
            // in a row, lines are tried one by one for longer before the next.
            failed_tests_ = std::min(failed_tests_ + 1, 4u);
            test_again_at_ = position_ + (std::uint64_t{whole} << failed_tests_);
          }
        }
      }
      if (filter_ && line_.empty() && !skipping_ && used < unfiltered &&
          unfiltered - used <= budget_.bytes_left()) {
        // The whole lines ahead that the filter rules out, passed over at once.
        const std::size_t lines = unfiltered - used;
        const std::size_t out =
            filter_->lines_ruled_out(rest.substr(0, lines), used < texts_ruled_out_until_);
        if (out > 0) {
          pass_over(out);
          used += out;
          if (out == lines) continue;
          rest.remove_prefix(out);
        }
        judged = true;
      }
      const std::size_t feed = rest.find('\n');
      std::size_t take = feed == std::string_view::npos ? rest.size() : feed + 1;
      take = static_cast<std::size_t>(std::min<std::uint64_t>(take, budget_.bytes_left()));
      const std::string_view piece = rest.substr(0, take);
      budget_.take(take);
      used += take;
      position_ += take;
      if (piece_ends_line(piece, judged) == End::kFinal) return End::kFinal;
    }
    if (skipping_ || !line_.empty()) partial = true;
    entry_.complete = caching_ && entry_.offset == position_;
    if (filter_ && filter_->exact() && !offered_ && !entry_.complete) remember_unmatched();
    return End::kStopped;
  }

  bool partial = false;

 private:
  // Takes one piece; a complete line is handled at once, tried by the
  // filter unless `judged` says it has been.
  End piece_ends_line(std::string_view piece, bool judged) {
    const bool ends = !piece.empty() && piece.back() == '\n';
    if (skipping_ || line_.size() + piece.size() > kLongestLogLine) {
      line_.clear();
      skipping_ = true;
      if (ends) {
        skipping_ = false;
        skipped();
      }
      return End::kStopped;
    }
    // A line wholly inside the read is taken where it lies.
    std::string_view whole = piece;
    if (!line_.empty() || !ends) {
      line_.append(piece);
      if (!ends) return End::kStopped;
      whole = line_;
    }
    if (filter_ && !judged && !filter_->may_match_line(whole)) {
      line_.clear();
      pass_over(0);
      return End::kStopped;
    }
    const LineKind kind = read_line(document_, whole, text_);
    line_.clear();
    document_.trim(kLongestLogLine / 8);
    if (kind == LineKind::kUnreadable) {
      skipped();
      return End::kStopped;
    }
    if (kind == LineKind::kNoText) {
      if (caching_) entry_.offset = position_;
      return End::kStopped;
    }
    offered_ = true;
    std::string lower = lower_text(text_);
    const bool final = handler_(text_, lower);
    if (caching_) {
      CachedLine cached{std::move(text_), std::move(lower), position_};
      const std::uint64_t cost = cached.text.capacity() + cached.lower.capacity() + kLineOverhead;
      if (entry_.bytes + cost <= kEntryByteLimit) {
        entry_.lines.push_back(std::move(cached));
        entry_.bytes += cost;
        entry_.offset = position_;
      } else {
        caching_ = false;
      }
      text_.clear();
    }
    return final ? End::kFinal : End::kStopped;
  }

  // Lines the filter ruled out are not parsed, so their texts cannot be
  // cached: caching stops before them.
  void pass_over(std::size_t bytes) {
    budget_.take(bytes);
    position_ += bytes;
    caching_ = false;
  }

  // The read reached the end without a text to offer: the filter's words
  // are kept, in place of the oldest kept when there are enough.
  void remember_unmatched() {
    UnmatchedWords unmatched{filter_->words(), skipped_any_ || skipping_ || !line_.empty()};
    if (entry_.unmatched.size() >= kUnmatchedLimit) {
      entry_.bytes -= unmatched_cost(entry_.unmatched.front());
      entry_.unmatched.erase(entry_.unmatched.begin());
    }
    const std::uint64_t cost = unmatched_cost(unmatched);
    if (entry_.bytes + cost > kEntryByteLimit) return;
    entry_.bytes += cost;
    entry_.unmatched.push_back(std::move(unmatched));
  }

  static std::uint64_t unmatched_cost(const UnmatchedWords& unmatched) {
    std::uint64_t cost = sizeof(UnmatchedWords);
    for (const std::string& word : unmatched.words) cost += sizeof(std::string) + word.capacity();
    return cost;
  }

  void skipped() {
    partial = true;
    skipped_any_ = true;
    if (!caching_) return;
    entry_.offset = position_;
    if (!entry_.skipped_at) entry_.skipped_at = position_;
  }

  CachedLog& entry_;
  SearchBudget& budget_;
  const TextHandler& handler_;
  const ChatLineFilter* filter_;
  json::Document document_;
  std::string line_;
  std::string text_;
  std::uint64_t position_ = 0;
  std::uint64_t test_again_at_ = 0;  // where the next block of lines is tried at once
  unsigned failed_tests_ = 0;
  bool caching_ = true;
  bool skipping_ = false;
  bool skipped_any_ = false;               // a line was skipped, too long or unreadable
  bool offered_ = false;                   // a text read went to the handler
  std::size_t texts_ruled_out_until_ = 0;  // the buffer's lines before it can hold no match
};

// What the entry knows the filter's words, or some of them, match nowhere
// past its offset; none when it knows nothing of them.
const UnmatchedWords* known_unmatched(const CachedLog& entry, const ChatLineFilter& filter) {
  if (!filter.exact()) return nullptr;
  const std::vector<std::string>& words = filter.words();
  for (const UnmatchedWords& unmatched : entry.unmatched) {
    // No text matches these words, so none matches them with others.
    if (std::ranges::all_of(unmatched.words, [&](const std::string& word) {
          return std::ranges::find(words, word) != words.end();
        }))
      return &unmatched;
  }
  return nullptr;
}

// Whether GLib lower-cases `text` (not all ASCII) as it does each of its
// pieces: valid UTF-8 without a NUL (where GLib stops), in a locale whose
// rules for ASCII letters are the usual ones (GLib's own test of the
// Turkic and Lithuanian locales).
bool usual_ascii_rules() {
  const char* locale = std::setlocale(LC_CTYPE, nullptr);
  if (locale == nullptr || locale[0] == '\0') return true;
  const std::string_view prefix(locale, 2);
  return prefix != "az" && prefix != "lt" && prefix != "tr";
}

bool lowered_in_pieces(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return false;
  return usual_ascii_rules();
}

// Whether every character of `piece` outside ASCII is punctuation without
// case, from U+0080 to U+00BF or U+2000 to U+207F (dashes, quotes, spaces):
// the piece then lower-cases as its ASCII letters do.
bool caseless_beyond_ascii(std::string_view piece) {
  for (std::size_t at = 0; at < piece.size();) {
#if defined(__SSE2__)
    // ASCII sixteen bytes at a time.
    while (at + 16 <= piece.size() &&
           _mm_movemask_epi8(
               _mm_loadu_si128(reinterpret_cast<const __m128i*>(piece.data() + at))) == 0)
      at += 16;
    if (at >= piece.size()) break;
#endif
    const auto c = static_cast<unsigned char>(piece[at]);
    if (c < 0x80) {
      ++at;
    } else if (c == 0xC2 && at + 1 < piece.size() &&
               (static_cast<unsigned char>(piece[at + 1]) & 0xC0) == 0x80) {
      at += 2;
    } else if (c == 0xE2 && at + 2 < piece.size() &&
               (piece[at + 1] == '\x80' || piece[at + 1] == '\x81') &&
               (static_cast<unsigned char>(piece[at + 2]) & 0xC0) == 0x80) {
      at += 3;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool lowers_as_ascii(std::string_view text) {
  // What `caseless_beyond_ascii` lets through is UTF-8 already.
  return caseless_beyond_ascii(text) && text.find('\0') == std::string_view::npos &&
         usual_ascii_rules();
}

// The ASCII between the characters beyond it is passed over sixteen bytes
// at a time: a valid sequence is all high bytes, so each run of them is
// validated alone.
bool valid_utf8_text(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; at + 16 <= text.size(); at += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
      if (_mm_movemask_epi8(_mm_or_si128(bytes, _mm_cmpeq_epi8(bytes, zero))) != 0) break;
    }
#endif
    while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) {
      if (text[at] == '\0') return false;
      ++at;
    }
    const std::size_t run = at;
    while (at < text.size() && static_cast<unsigned char>(text[at]) >= 0x80) ++at;
    if (at > run && !g_utf8_validate_len(text.data() + run, static_cast<gsize>(at - run), nullptr))
      return false;
  }
  return true;
}

bool SearchBudget::out_of_time() const {
  const SteadyTime now = std::chrono::steady_clock::now();
  if (now < started_) return false;
  return now - started_ >= kSearchTimeBudget;
}

bool copy_lowering_ascii(const char* from, char* to, std::size_t size, bool lower) {
  std::size_t at = 0;
  bool high = false;
#if defined(__SSE2__)
  // 'A'..'Z' as signed bytes: above '@' and below '['; bytes from 0x80 on
  // are negative and fall outside.
  const __m128i above = _mm_set1_epi8('A' - 1);
  const __m128i below = _mm_set1_epi8('Z' + 1);
  const __m128i bit = _mm_set1_epi8(lower ? 0x20 : 0);
  __m128i any_high = _mm_setzero_si128();
  for (; at + 16 <= size; at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(bytes, above), _mm_cmplt_epi8(bytes, below));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at),
                     _mm_or_si128(bytes, _mm_and_si128(upper, bit)));
    any_high = _mm_or_si128(any_high, bytes);
  }
  high = _mm_movemask_epi8(any_high) != 0;
#endif
  for (; at < size; ++at) {
    const unsigned char c = static_cast<unsigned char>(from[at]);
    high = high || c >= 0x80;
    to[at] = static_cast<char>(lower && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return high;
}

const char* block_of(std::string_view text, std::size_t base, std::array<char, 64>& padded) {
  if (text.size() - base >= 64) return text.data() + base;
  padded.fill('\0');
  std::memcpy(padded.data(), text.data() + base, text.size() - base);
  return padded.data();
}

std::string lower_text(std::string_view text) {
  // ASCII letters first, sixteen bytes at a time; then GLib for what lies
  // outside ASCII.
  std::string out(text.size(), '\0');
  const bool high = copy_lowering_ascii(text.data(), out.data(), text.size(), true);
  // Typographic dashes and quotes are the most of what prose holds beyond
  // ASCII, and they have no case.
  if (!high || lowers_as_ascii(text)) return out;
  const auto glib_lower = [](std::string_view piece, std::string& into) {
    gchar* lowered = g_utf8_strdown(piece.data(), static_cast<gssize>(piece.size()));
    into.append(lowered);
    g_free(lowered);
  };
  std::string whole;
  if (!lowered_in_pieces(text)) {
    glib_lower(text, whole);
    return whole;
  }
  // GLib for the pieces that hold bytes outside ASCII only, split at the
  // ASCII bytes that are not letters: its one rule that looks past a
  // character (a sigma no letter follows is final) sees the same there as
  // in the whole text. The rest keeps its ASCII letters lower-cased above.
  const auto splits = [&](std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    return c < 0x80 && !g_ascii_isalpha(static_cast<gchar>(c));
  };
  whole.reserve(text.size() + 16);
  std::size_t copied = 0;
  for (std::size_t next = 0; next < text.size();) {
    if (static_cast<unsigned char>(text[next]) < 0x80) {
      ++next;
      continue;
    }
    std::size_t start = next;
    while (start > copied && !splits(start - 1)) --start;
    std::size_t end = next;
    while (end < text.size() && !splits(end)) ++end;
    whole.append(out, copied, start - copied);
    if (caseless_beyond_ascii(text.substr(start, end - start))) {
      whole.append(out, start, end - start);
    } else {
      glib_lower(text.substr(start, end - start), whole);
    }
    copied = end;
    next = end;
  }
  whole.append(out, copied, std::string::npos);
  return whole;
}

LogScanOutcome scan_chat_log(ChatSearchCache& cache, const std::filesystem::path& sessions_dir,
                             std::string_view session_id, SearchBudget& budget,
                             const TextHandler& handler, const ChatLineFilter* filter,
                             std::mutex* cache_guard, std::span<char> read_buffer) {
  const auto key = chat_log_path(sessions_dir, session_id);
  std::optional<CachedLog> previous;
  {
    std::unique_lock lock =
        cache_guard ? std::unique_lock(*cache_guard) : std::unique_lock<std::mutex>();
    previous = cache.take(key);
  }
  if (!valid_session_id(session_id)) return {LogScanKind::kUnreadable, true};

  UniqueFd folder(::open(sessions_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid())
    return {errno == ENOENT ? LogScanKind::kMissing : LogScanKind::kUnreadable, errno != ENOENT};
  const std::string name = std::string(session_id) + ".jsonl";
  UniqueFd log(
      ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!log.valid())
    return {errno == ENOENT ? LogScanKind::kMissing : LogScanKind::kUnreadable, errno != ENOENT};
  struct stat status {};
  if (::fstat(log.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1)
    return {LogScanKind::kUnreadable, true};
  folder.reset();
  const auto identity = identity_now(log.get());
  if (!identity) return {LogScanKind::kUnreadable, true};

  CachedLog entry;
  if (previous && previous->identity == *identity) {
    entry = std::move(*previous);
  } else {
    entry.identity = *identity;
  }
  previous.reset();

  Scan scan(entry, budget, handler, filter);
  Scan::End end = scan.offer_cached();
  if (end == Scan::End::kStopped && !entry.complete) {
    if (const UnmatchedWords* known = filter ? known_unmatched(entry, *filter) : nullptr) {
      // Read to the end before for these words, and nothing there could match.
      scan.partial = scan.partial || known->partial;
      if (budget.cancelled()) end = Scan::End::kCancelled;
    } else {
      end = scan.read_rest(log.get(), read_buffer);
    }
  }
  // A search cancelled while the last text was judged is cancelled all the same.
  if (end == Scan::End::kCancelled || budget.cancelled()) return {LogScanKind::kCancelled, false};
  if (end == Scan::End::kSeekFailed) return {LogScanKind::kScanned, true};
  const auto after = identity_now(log.get());
  if (!after || *after != entry.identity) return {LogScanKind::kChanged, true};
  const bool partial = scan.partial;
  std::unique_lock lock =
      cache_guard ? std::unique_lock(*cache_guard) : std::unique_lock<std::mutex>();
  cache.store(key, std::move(entry));
  return {LogScanKind::kScanned, partial};
}

}  // namespace quorvel::chat_search
