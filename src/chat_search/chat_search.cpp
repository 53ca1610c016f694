#include "chat_search/chat_search.h"

#include <glib.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "base/paths.h"
#include "base/text.h"
#include "chat_search/chat_log_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::chat_search {
namespace {

constexpr std::size_t kLongestToken = 64;
// Threads reading logs at once when they all fit the byte budget, at most:
// one per core this process may run on, as a search tool would use.
constexpr std::size_t kSearchThreads = 16;
constexpr std::size_t kSnippetLead = 65;
constexpr std::size_t kSnippetChars = 230;
constexpr std::string_view kEllipsis = "\u2026";

// ASCII letters and digits, by table.
constexpr auto kAsciiAlphanumeric = [] {
  std::array<bool, 128> table{};
  for (int c = 0; c < 128; ++c)
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return table;
}();

inline bool is_ascii_alphanumeric(char c) {
  return kAsciiAlphanumeric[static_cast<unsigned char>(c) & 0x7F];
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (g_unichar_isalpha(c)) return true;
  const GUnicodeType type = g_unichar_type(c);
  return type == G_UNICODE_DECIMAL_NUMBER || type == G_UNICODE_LETTER_NUMBER ||
         type == G_UNICODE_OTHER_NUMBER;
}

bool is_ascii_text(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
#if defined(__SSE2__)
  // 64 bytes at a time: any high bit set.
  const auto load = [](const char* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  };
  for (; end - p >= 64; p += 64) {
    const __m128i any =
        _mm_or_si128(_mm_or_si128(load(p), load(p + 16)), _mm_or_si128(load(p + 32), load(p + 48)));
    if (_mm_movemask_epi8(any) != 0) return false;
  }
#endif
  // Eight bytes at a time: any high bit set.
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; p < end; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

// How a text's tokens are read: byte by byte, as UTF-8, or (not UTF-8) by
// the plain walk alone.
enum class TextKind { kAscii, kUtf8, kOther };

TextKind kind_of(std::string_view text) {
  if (is_ascii_text(text)) return TextKind::kAscii;
  return valid_utf8_text(text) ? TextKind::kUtf8 : TextKind::kOther;
}

std::vector<char32_t> chars_of(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    at += text::decode(text, at, c);
    out.push_back(c);
  }
  return out;
}

// One character replaced (equal lengths) or one left out of the longer.
template <typename Char>
bool one_edit_apart(std::span<const Char> a, std::span<const Char> b) {
  if (a.size() < b.size()) std::swap(a, b);
  if (a.size() == b.size()) {
    std::size_t differences = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differences += a[i] != b[i];
    return differences <= 1;
  }
  if (a.size() != b.size() + 1) return false;
  std::size_t i = 0;
  while (i < b.size() && a[i] == b[i]) ++i;
  for (std::size_t j = i; j < b.size(); ++j) {
    if (a[j + 1] != b[j]) return false;
  }
  return true;
}

template <typename Char>
bool in_order_within(std::span<const Char> word, std::span<const Char> token) {
  std::size_t at = 0;
  for (Char c : token) {
    if (at < word.size() && word[at] == c) ++at;
  }
  return at == word.size();
}

std::string project_name_of(const SearchInput& input, const std::string& project_path) {
  if (auto found = input.project_names.find(project_path); found != input.project_names.end())
    return found->second;
  return std::string(paths::last_component(project_path));
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  }
  return true;
}

// Letters of a word at least one of which every token that scores against
// it holds: a token one edit apart lacks at most one of the word's
// positions, one that holds the word's letters in order lacks none. Two
// distinct ASCII letters or digits of the word, the rarest in ordinary text
// first, or one that occurs twice; `first` is 0 when the word has neither
// (then every token is tried).
struct Anchors {
  char first = 0;
  char second = 0;            // 0 when `first` alone serves
  std::uint64_t letters = 0;  // the word's ASCII letters and digits, by `kLetterBit`
};

// One bit for each ASCII letter (either case) and digit; none for the rest.
constexpr auto kLetterBit = [] {
  std::array<std::uint64_t, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = std::uint64_t{1} << (c - 'a');
  for (int c = '0'; c <= '9'; ++c) table[c] = std::uint64_t{1} << (26 + c - '0');
  return table;
}();

// ASCII letters and digits from the rarest in prose to the most common.
constexpr std::string_view kRarestFirst = "zqxj0123456789kvbpygfwmuclhdrsniotae";

Anchors anchors_of(std::span<const char32_t> word) {
  std::array<std::size_t, 128> count{};
  for (char32_t c : word) {
    if (c < 0x80 && is_ascii_alphanumeric(static_cast<char>(c))) ++count[c];
  }
  Anchors anchors;
  for (char32_t c : word) {
    if (c < 0x80) anchors.letters |= kLetterBit[c];
  }
  for (char c : kRarestFirst) {
    if (count[static_cast<unsigned char>(c)] == 0) continue;
    if (anchors.first == 0) {
      anchors.first = c;
      // One edit cannot take away a letter the word holds twice; a word too
      // short for edits keeps all of its letters.
      if (count[static_cast<unsigned char>(c)] >= 2 || word.size() < 4) return anchors;
      continue;
    }
    anchors.second = c;
    return anchors;
  }
  return {0, 0, anchors.letters};
}

// The letters and digits of `alphanumeric` (one bit per byte of a block)
// that belong to a run of at least `length` of them, or to a run that the
// block's first or last byte is part of (it may go on in the next block).
std::uint64_t in_long_runs(std::uint64_t alphanumeric, std::size_t length) {
  // Where `length` in a row start, the rows doubled: `windows` marks where
  // `span` in a row start.
  std::uint64_t windows = alphanumeric;
  std::size_t span = 1;
  for (; span * 2 <= length && windows != 0; span *= 2) windows &= windows >> span;
  if (span < length) windows &= windows >> (length - span);
  windows &= ~(windows << 1);  // each run's first, at its start
  // Adding a run's first window carries through the run: the bits that
  // change are the run from its start on.
  std::uint64_t runs = ((alphanumeric + windows) ^ alphanumeric) & alphanumeric;
  runs |= alphanumeric & ~(alphanumeric + 1);  // the run at the block's start
  const auto top = static_cast<unsigned>(std::countl_one(alphanumeric));
  if (top > 0) runs |= top >= 64 ? ~std::uint64_t{0} : ~(~std::uint64_t{0} >> top);
  return runs;
}

// Calls `each(at, start, end)` for every byte equal to `a` or `b` (`b` may
// be 0, which no text holds), in order, until it returns true; [start, end)
// are the ASCII letters and digits around `at` within its block of 64
// bytes, which the text's blocks are read in. With `shortest`, anchors in
// runs of letters and digits shorter than that are passed over (only where
// every character of a token is one byte: for ASCII text).
template <typename Each>
void each_anchor(std::string_view text, char a, char b, std::size_t shortest, Each&& each) {
  const char want_b = b == 0 ? a : b;
  for (std::size_t base = 0; base < text.size(); base += 64) {
    std::array<char, 64> padded;
    const char* p = block_of(text, base, padded);
    std::uint64_t anchors = 0;
    std::uint64_t alphanumeric = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(a);
    const __m128i second = _mm_set1_epi8(want_b);
    const __m128i bit = _mm_set1_epi8(0x20);
    for (int k = 0; k < 4; ++k) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const auto bits = [](__m128i mask) {
        return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(mask))};
      };
      anchors |= bits(_mm_or_si128(_mm_cmpeq_epi8(bytes, first), _mm_cmpeq_epi8(bytes, second)))
                 << (16 * k);
      // Bytes from 0x80 on are negative as signed bytes and fall outside.
      const __m128i folded = _mm_or_si128(bytes, bit);
      const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                           _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
      const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('0' - 1)),
                                          _mm_cmplt_epi8(bytes, _mm_set1_epi8('9' + 1)));
      alphanumeric |= bits(_mm_or_si128(letter, digit)) << (16 * k);
    }
#else
    for (std::size_t i = 0; i < 64; ++i) {
      const unsigned char c = static_cast<unsigned char>(p[i]);
      if (p[i] == a || p[i] == want_b) anchors |= std::uint64_t{1} << i;
      if (c < 0x80 && is_ascii_alphanumeric(p[i])) alphanumeric |= std::uint64_t{1} << i;
    }
#endif
    if (shortest > 1 && anchors != 0) anchors &= in_long_runs(alphanumeric, shortest);
    while (anchors != 0) {
      const auto i = static_cast<unsigned>(std::countr_zero(anchors));
      anchors &= anchors - 1;
      const std::uint64_t gaps_below = ~alphanumeric & ((std::uint64_t{1} << i) - 1);
      const std::uint64_t gaps_above = ~alphanumeric & ~((std::uint64_t{2} << i) - 1);
      const std::size_t start =
          base +
          (gaps_below != 0 ? 64 - static_cast<std::size_t>(std::countl_zero(gaps_below)) : 0);
      const std::size_t end =
          base + (gaps_above != 0 ? static_cast<std::size_t>(std::countr_zero(gaps_above)) : 64);
      if (each(base + i, start, std::min(end, text.size()))) return;
    }
  }
}

// The start of the character that ends just before `at` in valid UTF-8.
std::size_t previous_char(std::string_view text, std::size_t at) {
  std::size_t lead = at - 1;
  while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
  return lead;
}

// `text.find(word)`, looking first at the word's first and last bytes
// sixteen places at a time.
std::size_t find_word(std::string_view text, std::string_view word) {
  const std::size_t length = word.size();
  if (length < 2 || length > text.size()) return text.find(word);
  std::size_t at = 0;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(word.front());
  const __m128i last = _mm_set1_epi8(word.back());
  const char* const data = text.data();
  for (; at + length - 1 + 16 <= text.size(); at += 16) {
    const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + length - 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(ends, last))));
    while (mask != 0) {
      const std::size_t candidate = at + static_cast<std::size_t>(std::countr_zero(mask));
      if (std::memcmp(data + candidate + 1, word.data() + 1, length - 2) == 0) return candidate;
      mask &= mask - 1;
    }
  }
#endif
  return text.find(word, at);
}

std::optional<WordScore> score_prepared(std::string_view text, TextKind kind, std::string_view word,
                                        std::span<const char32_t> wanted, Anchors anchors) {
  // A word of ASCII letters and digits alone lies whole in one token, which
  // holds its anchors: the anchors' pass finds it there, with no pass of
  // its own over the text.
  const bool by_anchors = anchors.first != 0 && kind != TextKind::kOther && wanted.size() >= 3 &&
                          std::ranges::all_of(word, [](char c) {
                            return static_cast<unsigned char>(c) < 0x80 && is_ascii_alphanumeric(c);
                          });
  if (!by_anchors) {
    if (auto found = find_word(text, word); found != std::string_view::npos)
      return WordScore{0, found};
    if (wanted.size() < 3) return std::nullopt;
  }
  std::array<char32_t, kLongestToken> token;  // filled before each use
  // A token of the text as it is met: whether it scores, at its position.
  const auto judge = [&](std::size_t count, std::size_t position) -> std::optional<WordScore> {
    // Too long to keep, or too short for either rule.
    if (count > kLongestToken || count + 1 < wanted.size()) return std::nullopt;
    const std::span<const char32_t> seen(token.data(), count);
    const std::size_t longer = std::max(count, wanted.size());
    const std::size_t shorter = std::min(count, wanted.size());
    if (wanted.size() >= 4 && longer - shorter <= 1 && one_edit_apart<char32_t>(seen, wanted))
      return WordScore{3, position};
    if (count <= 2 * wanted.size() && in_order_within<char32_t>(wanted, seen))
      return WordScore{5, position};
    return std::nullopt;
  };
  // A token that could score, by its length in characters.
  const auto worth_judging = [&](std::size_t count) {
    return count <= kLongestToken && count + 1 >= wanted.size() && count <= 2 * wanted.size();
  };
  const bool ascii = kind == TextKind::kAscii;
  if (anchors.first != 0 && kind != TextKind::kOther) {
    // Only the tokens around an anchor, found many bytes at a time: in text
    // order, so the first that scores is the first of all tokens that does.
    // The word itself, anywhere, scores better than any near miss.
    std::optional<WordScore> exact;
    std::optional<WordScore> scored;
    std::size_t judged_until = 0;
    // A token that scores is at most one character shorter than the word.
    const std::size_t shortest = ascii ? wanted.size() - 1 : 0;
    each_anchor(text, anchors.first, anchors.second, shortest,
                [&](std::size_t at, std::size_t start, std::size_t end) {
                  if (at < judged_until) return false;
                  // The block's letters and digits around the anchor, then what lies
                  // beyond the block.
                  std::size_t count = end - start;
                  if (ascii) {
                    while (start > 0 && is_ascii_alphanumeric(text[start - 1])) --start;
                    while (end < text.size() && is_ascii_alphanumeric(text[end])) ++end;
                    count = end - start;
                  } else {
                    char32_t c = 0;
                    while (start > 0) {
                      const std::size_t lead = previous_char(text, start);
                      text::decode(text, lead, c);
                      if (!is_alphanumeric(c)) break;
                      start = lead;
                      ++count;
                    }
                    for (std::size_t length = 0; end < text.size(); end += length, ++count) {
                      length = text::decode(text, end, c);
                      if (!is_alphanumeric(c)) break;
                    }
                  }
                  judged_until = end;
                  if (by_anchors && end - start >= word.size()) {
                    const std::size_t found = find_word(text.substr(start, end - start), word);
                    if (found != std::string_view::npos) {
                      exact = WordScore{0, start + found};
                      return true;
                    }
                  }
                  if (scored || !worth_judging(count)) return false;
                  // The word's letters the token lacks: none for letters in
                  // order, at most one for one edit apart.
                  std::uint64_t held = 0;
                  for (std::size_t i = start; i < end; ++i)
                    held |= kLetterBit[static_cast<unsigned char>(text[i])];
                  const std::uint64_t lacking = anchors.letters & ~held;
                  const bool edit_length = wanted.size() >= 4 && count + 1 >= wanted.size() &&
                                           count <= wanted.size() + 1;
                  // More than one lacking, or one where no edit can make up for it.
                  if ((lacking & (lacking - 1)) != 0 || (lacking != 0 && !edit_length))
                    return false;
                  if (ascii) {
                    for (std::size_t i = 0; i < count; ++i)
                      token[i] = static_cast<unsigned char>(text[start + i]);
                  } else {
                    std::size_t filled = 0;
                    for (std::size_t from = start; from < end; ++filled) {
                      char32_t c = 0;
                      from += text::decode(text, from, c);
                      token[filled] = c;
                    }
                  }
                  scored = judge(count, start);
                  return scored.has_value() && !by_anchors;
                });
    return exact ? exact : scored;
  }
  if (ascii) {
    // Bytes are characters: no decoding, no character tables.
    for (std::size_t at = 0; at < text.size();) {
      if (!is_ascii_alphanumeric(text[at])) {
        ++at;
        continue;
      }
      const std::size_t position = at;
      std::size_t count = 0;
      for (; at < text.size() && is_ascii_alphanumeric(text[at]); ++at, ++count) {
        if (count < kLongestToken) token[count] = static_cast<unsigned char>(text[at]);
      }
      if (auto scored = judge(count, position)) return scored;
    }
    return std::nullopt;
  }
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    std::size_t length = text::decode(text, at, c);
    if (!is_alphanumeric(c)) {
      at += length;
      continue;
    }
    const std::size_t position = at;
    std::size_t count = 0;
    while (true) {
      if (count < kLongestToken) token[count] = c;
      ++count;
      at += length;
      if (at >= text.size()) break;
      length = text::decode(text, at, c);
      if (!is_alphanumeric(c)) break;
    }
    if (auto scored = judge(count, position)) return scored;
  }
  return std::nullopt;
}

// A query word with its characters, decoded once.
struct Word {
  std::string text;
  std::vector<char32_t> chars;
  Anchors anchors;
};

// How often prose holds a word's anchors, as ranks in `kRarestFirst`
// summed: the lower, the fewer tokens its scan has to look at.
std::size_t anchor_cost(const Word& word) {
  const auto rank = [](char c) { return c == 0 ? 0 : kRarestFirst.find(c) + 1; };
  if (word.anchors.first == 0) return kRarestFirst.size() * 2 + 2;  // every token
  return rank(word.anchors.first) + rank(word.anchors.second);
}

// The query's words, the cheapest to rule out first: whether a text matches
// every word does not hang on their order, and most texts fail on the
// first word tried.
std::vector<Word> prepared(const std::vector<std::string>& words) {
  std::vector<Word> out;
  for (const std::string& word : words) {
    std::vector<char32_t> chars = chars_of(word);
    const Anchors anchors = anchors_of(chars);
    out.push_back({word, std::move(chars), anchors});
  }
  std::ranges::stable_sort(out, {}, anchor_cost);
  return out;
}

struct Hit {
  std::optional<std::string> matched_in;
  std::optional<std::string> snippet;
  std::uint32_t score = 0;
};

// What the line filter's form of a text says of its kind.
std::optional<TextKind> kind_told(ChatLineFilter::TextForm form) {
  switch (form) {
    case ChatLineFilter::TextForm::kAscii:
      return TextKind::kAscii;
    case ChatLineFilter::TextForm::kUtf8:
      return TextKind::kUtf8;
    case ChatLineFilter::TextForm::kUnchecked:
      break;
  }
  return std::nullopt;
}

// Every word's score summed, or none when one word does not match.
std::optional<WordScore> score_all(std::string_view lower, const std::vector<Word>& words,
                                   std::optional<TextKind> known = std::nullopt) {
  WordScore total{0, std::string_view::npos};
  const TextKind kind = known ? *known : kind_of(lower);
  for (const Word& word : words) {
    auto scored = score_prepared(lower, kind, word.text, word.chars, word.anchors);
    if (!scored) return std::nullopt;
    total.score += scored->score;
    total.position = std::min(total.position, scored->position);
  }
  return total;
}

bool match_line(const std::vector<Word>& words, Hit& hit, const std::string& text,
                const std::string& lower) {
  if (auto scored = score_all(lower, words)) {
    const std::uint32_t score = 30 + scored->score;
    if (!hit.matched_in || score < hit.score) {
      hit = {"Message", make_snippet(text, scored->position), score};
    } else if (!hit.snippet) {
      hit.snippet = make_snippet(text, scored->position);
    }
  }
  return hit.matched_in && hit.score <= 30 && hit.snippet;
}

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

bool newer_first(const SearchRow* a, const SearchRow* b) {
  if (a->modified != b->modified) return a->modified > b->modified;
  return a->session_id < b->session_id;
}

// One candidate's hit and partial flag; none when the search was cancelled.
struct RowOutcome {
  std::optional<ChatSearchMatch> match;
  bool partial = false;
};

class RowSearch {
 public:
  RowSearch(ChatSearchCache& cache, const SearchInput& input, const std::vector<Word>& words)
      : cache_(cache),
        input_(input),
        words_(words),
        trimmed_query_(lower_text(text::trim(input.query))) {}

  std::optional<RowOutcome> examine(const SearchRow& row, SearchBudget& budget,
                                    std::mutex* cache_guard, std::span<char> read_buffer) const;

 private:
  ChatSearchCache& cache_;
  const SearchInput& input_;
  const std::vector<Word>& words_;
  const std::string trimmed_query_;
};

std::optional<RowOutcome> RowSearch::examine(const SearchRow& row, SearchBudget& budget,
                                             std::mutex* cache_guard,
                                             std::span<char> read_buffer) const {
  if (budget.cancelled()) return std::nullopt;
  const std::string project_name = project_name_of(input_, row.project_path);
  const std::string metadata =
      lower_text(row.title + " " + project_name + " " + row.project_path + " " +
                 row.branch.value_or("") + " " + row.worktree_name.value_or(""));
  Hit hit;
  bool partial = false;
  if (words_.empty()) {
    hit = {"Recent chat", std::nullopt, 0};
  } else {
    std::vector<Word> missing;
    const TextKind kind = kind_of(metadata);
    for (const Word& word : words_) {
      if (!score_prepared(metadata, kind, word.text, word.chars, word.anchors))
        missing.push_back(word);
    }
    const std::string title = lower_text(row.title);
    if (auto in_title = score_all(title, words_)) {
      const std::string_view query = text::trim(input_.query);
      const std::uint32_t term = equal_ignoring_ascii_case(row.title, query)       ? 0
                                 : title.find(trimmed_query_) != std::string::npos ? 5
                                                                                   : 8;
      hit = {"Title", std::nullopt, in_title->score + term};
    } else if (auto in_metadata = score_all(metadata, words_)) {
      hit = {"Project or branch", std::nullopt, in_metadata->score + 15};
    }
    const Hit metadata_hit = hit;
    const std::vector<Word>& content = missing.empty() ? words_ : missing;
    const TextHandler handler = [&](const std::string& text, const std::string& lower) {
      return match_line(content, hit, text, lower);
    };
    std::vector<std::string> content_words;
    for (const Word& word : content) content_words.push_back(word.text);
    const ChatLineFilter filter(
        content_words,
        [&content](std::string_view lower, ChatLineFilter::TextForm form) {
          return score_all(lower, content, kind_told(form)).has_value();
        },
        true);
    const LogScanOutcome outcome =
        scan_chat_log(cache_, input_.sessions_dir, row.session_id, budget, handler, &filter,
                      cache_guard, read_buffer);
    switch (outcome.kind) {
      case LogScanKind::kCancelled:
        return std::nullopt;
      case LogScanKind::kMissing:
        break;
      case LogScanKind::kUnreadable:
        partial = true;
        break;
      case LogScanKind::kChanged:
        hit = metadata_hit;
        partial = true;
        break;
      case LogScanKind::kScanned:
        partial = outcome.partial;
        break;
    }
  }
  RowOutcome out{std::nullopt, partial};
  if (hit.matched_in)
    out.match =
        ChatSearchMatch{row.session_id, row.title,    row.project_path, project_name,    row.branch,
                        row.archived,   row.modified, hit.snippet,      *hit.matched_in, hit.score};
  return out;
}

// The leading candidates whose logs, read whole, fit in what the budget has
// left: no scan of theirs can be cut short by the bytes, so the order in
// which they are read cannot change the answer. The logs are sized as the
// threads that read them ask, a few past the one asked for at a time, so
// that reading starts before all are sized. Threads: any.
class Fitting {
 public:
  Fitting(const SearchInput& input, std::span<const SearchRow* const> candidates,
          const SearchBudget& budget)
      : input_(input), candidates_(candidates), budget_(budget) {}

  // Whether candidate `index` (any number) fits.
  bool fits(std::size_t index) {
    if (index < known_.load()) return true;
    std::lock_guard lock(mutex_);
    const std::size_t until = std::min(candidates_.size(), index + kSizedAhead);
    while (!over_ && known_.load() < until) {
      const std::size_t next = known_.load();
      struct stat status {};
      if (::stat(chat_log_path(input_.sessions_dir, candidates_[next]->session_id).c_str(),
                 &status) == 0)
        total_ += static_cast<std::uint64_t>(status.st_size);
      if (total_ > budget_.bytes_left()) {
        over_ = true;
      } else {
        known_.store(next + 1);
      }
    }
    return index < known_.load();
  }

  // How many fit; final once `fits` has said no.
  std::size_t count() const { return known_.load(); }

 private:
  static constexpr std::size_t kSizedAhead = 16;

  const SearchInput& input_;
  std::span<const SearchRow* const> candidates_;
  const SearchBudget& budget_;
  std::atomic<std::size_t> known_{0};  // the first that are known to fit
  std::mutex mutex_;                   // over the rest
  std::uint64_t total_ = 0;
  bool over_ = false;  // the one after them does not fit
};

struct Together {
  std::vector<RowOutcome> outcomes;  // of the candidates that fit, in order
  std::uint64_t bytes = 0;
};

// One thread's buffer for the reads of all its scans.
struct ReadBuffer {
  std::unique_ptr<char[]> storage = std::make_unique_for_overwrite<char[]>(kLogReadSize);
  std::span<char> span() const { return {storage.get(), kLogReadSize}; }
};

// Helper threads that run one function beside the calling thread. In a
// fresh process each mapping a thread's start makes takes the process's
// memory map lock, behind which the page faults of threads already reading
// logs queue; and glibc unmaps most of its own thread stacks again when
// their threads are joined. So the stacks of up to `helpers` threads, each
// above a guard page, are carved from one mapping made before any helper
// starts, and that mapping goes when every helper is joined.
class Crew {
 public:
  // Starts up to `helpers` threads running `work`, which must not throw;
  // fewer, or none, when no more can be made.
  Crew(std::size_t helpers, const std::function<void()>& work) : work_(work) {
    if (helpers == 0) return;
    ids_.resize(helpers);
    if (!map_stacks(helpers)) return;
    while (started_ < helpers && start(started_)) ++started_;
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() {
    for (std::size_t k = 0; k < started_; ++k) ::pthread_join(ids_[k], nullptr);
    if (stacks_ != nullptr) ::munmap(stacks_, mapped_);
  }

 private:
  bool map_stacks(std::size_t helpers) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // As large as the stack glibc would give a thread, in whole pages.
    std::size_t stack = std::size_t{8} << 20;
    pthread_attr_t defaults;
    if (::pthread_getattr_default_np(&defaults) == 0) {
      (void)::pthread_attr_getstacksize(&defaults, &stack);
      ::pthread_attr_destroy(&defaults);
    }
    stack = std::max<std::size_t>(stack, std::size_t{1} << 20);
    slot_ = page + (stack + page - 1) / page * page;
    void* region = ::mmap(nullptr, helpers * slot_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (region == MAP_FAILED) return false;
    for (std::size_t k = 0; k < helpers; ++k) {
      if (::mprotect(static_cast<char*>(region) + k * slot_, page, PROT_NONE) != 0) {
        ::munmap(region, helpers * slot_);
        return false;
      }
    }
    stacks_ = static_cast<char*>(region);
    mapped_ = helpers * slot_;
    guard_ = page;
    return true;
  }

  bool start(std::size_t index) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return false;
    const bool made = ::pthread_attr_setstack(&attributes, stacks_ + index * slot_ + guard_,
                                              slot_ - guard_) == 0 &&
                      ::pthread_create(&ids_[index], &attributes, &Crew::helper, this) == 0;
    ::pthread_attr_destroy(&attributes);
    return made;
  }

  static void* helper(void* crew) {
    static_cast<Crew*>(crew)->work_();
    return nullptr;
  }

  const std::function<void()>& work_;
  char* stacks_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t slot_ = 0;  // a guard page and a stack
  std::size_t guard_ = 0;
  std::vector<pthread_t> ids_;  // one for each stack
  std::size_t started_ = 0;
};

// The candidates that fit the budget, examined by the calling thread and
// its crew, each thread on a budget of its own (the logs fit the shared
// one); the cache is shared under `guard`.
std::optional<Together> examine_together(const RowSearch& search, const SearchInput& input,
                                         std::span<const SearchRow* const> candidates,
                                         const SearchBudget& budget, std::size_t threads) {
  std::vector<RowOutcome> outcomes(candidates.size());
  Fitting fitting(input, candidates, budget);
  std::atomic<std::uint64_t> bytes{0};
  std::mutex guard;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> cancelled{false};
  std::exception_ptr fault;
  std::mutex fault_mutex;
  const std::function<void()> work = [&] {
    try {
      const ReadBuffer buffer;
      SearchBudget mine = budget;
      for (std::size_t i = next++; !cancelled && fitting.fits(i); i = next++) {
        auto outcome = search.examine(*candidates[i], mine, &guard, buffer.span());
        if (!outcome) {
          cancelled = true;
          return;
        }
        outcomes[i] = std::move(*outcome);
      }
      bytes += mine.bytes_taken();
    } catch (...) {
      std::lock_guard lock(fault_mutex);
      if (!fault) fault = std::current_exception();
      cancelled = true;
    }
  };
  {
    // The calling thread works too, so the search goes on with fewer
    // threads, or none of its own, when no more can be made.
    const Crew crew(threads - 1, work);
    work();
  }
  if (fault) std::rethrow_exception(fault);
  if (cancelled) return std::nullopt;
  outcomes.resize(fitting.count());
  return Together{std::move(outcomes), bytes.load()};
}

Result<ChatSearchResult> search_chat_logs(ChatSearchCache& cache, const SearchInput& input,
                                          const std::atomic<std::uint64_t>& counter,
                                          std::uint64_t generation) {
  const std::vector<std::string> typed = query_words(input.query);
  if (typed.size() > kQueryWordLimit) return fail(std::string(kTooManyWords));
  const std::vector<Word> words = prepared(typed);
  SearchBudget budget(counter, generation, std::chrono::steady_clock::now());

  std::vector<std::filesystem::path> live;
  live.reserve(input.rows.size());
  for (const SearchRow& row : input.rows)
    live.push_back(chat_log_path(input.sessions_dir, row.session_id));
  cache.prune(live);

  std::vector<const SearchRow*> candidates;
  for (const SearchRow& row : input.rows) {
    if (row.archived && !input.include_archived) continue;
    if (input.project_path && row.project_path != *input.project_path) continue;
    candidates.push_back(&row);
  }
  std::ranges::sort(candidates, newer_first);

  const RowSearch search(cache, input, words);
  // The newest sessions whose logs fit the budget are read together; the
  // rest one at a time, newest first, so that a budget that runs out goes to
  // recent sessions, as it would had all been read in turn.
  const std::size_t threads =
      words.empty() ? 0
                    : std::min<std::size_t>({kSearchThreads, usable_cores(), candidates.size()});
  std::vector<RowOutcome> outcomes;
  if (threads > 1) {
    auto first = examine_together(search, input, candidates, budget, threads);
    if (!first) return fail(std::string(kSearchCancelled));
    outcomes = std::move(first->outcomes);
    budget.take(first->bytes);
  }
  std::optional<ReadBuffer> buffer;
  for (std::size_t i = outcomes.size(); i < candidates.size(); ++i) {
    if (!buffer && !words.empty()) buffer.emplace();
    auto outcome = search.examine(*candidates[i], budget, nullptr,
                                  buffer ? buffer->span() : std::span<char>());
    if (!outcome) return fail(std::string(kSearchCancelled));
    outcomes.push_back(std::move(*outcome));
  }
  ChatSearchResult result;
  for (RowOutcome& outcome : outcomes) {
    result.partial = result.partial || outcome.partial;
    if (outcome.match) result.matches.push_back(std::move(*outcome.match));
  }
  std::ranges::stable_sort(result.matches, [](const ChatSearchMatch& a, const ChatSearchMatch& b) {
    if (a.score != b.score) return a.score < b.score;
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.session_id < b.session_id;
  });
  result.total = result.matches.size();
  if (result.matches.size() > kMatchLimit) result.matches.resize(kMatchLimit);
  return result;
}

}  // namespace

std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0; at <= query.size();) {
    char32_t c = U' ';
    const std::size_t length = at < query.size() ? text::decode(query, at, c) : 1;
    if (text::is_whitespace(c)) {
      if (start != std::string_view::npos)
        words.push_back(lower_text(query.substr(start, at - start)));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    at += length;
  }
  return words;
}

std::optional<WordScore> score_word(std::string_view text, std::string_view word) {
  const std::vector<char32_t> chars = chars_of(word);
  return score_prepared(text, kind_of(text), word, chars, anchors_of(chars));
}

bool token_scores(std::string_view token, std::string_view word) {
  // As `score_prepared` judges a token of an ASCII text for such a word.
  if (find_word(token, word) != std::string_view::npos) return true;
  const std::size_t count = token.size();
  const std::size_t wanted = word.size();
  if (wanted < 3 || count > kLongestToken || count + 1 < wanted) return false;
  const std::span<const char> seen(token.data(), count);
  const std::span<const char> chars(word.data(), wanted);
  if (wanted >= 4 && count <= wanted + 1 && one_edit_apart(seen, chars)) return true;
  return count <= 2 * wanted && in_order_within(chars, seen);
}

std::string make_snippet(std::string_view text, std::size_t lower_position) {
  const std::vector<char32_t> chars = chars_of(text);
  std::size_t mapped = 0;
  std::size_t matching = chars.size();
  for (std::size_t i = 0; i < chars.size(); ++i) {
    std::size_t length = 1;
    if (chars[i] >= 0x80) {
      std::string one;
      text::append_utf8(one, chars[i]);
      length = lower_text(one).size();
    }
    mapped += length;
    if (mapped > lower_position) {
      matching = i;
      break;
    }
  }
  const std::size_t start = matching >= kSnippetLead ? matching - kSnippetLead : 0;
  const std::size_t end = std::min(chars.size(), start + kSnippetChars);
  std::string joined;
  bool gap = false;
  for (std::size_t i = start; i < end; ++i) {
    if (text::is_whitespace(chars[i])) {
      gap = !joined.empty();
      continue;
    }
    if (gap) joined.push_back(' ');
    gap = false;
    text::append_utf8(joined, chars[i]);
  }
  std::string snippet;
  if (start > 0) snippet += kEllipsis;
  snippet += joined;
  if (chars.size() > start + kSnippetChars) snippet += kEllipsis;
  return snippet;
}

nlohmann::ordered_json chat_search_result_json(const ChatSearchResult& result) {
  nlohmann::ordered_json matches = nlohmann::ordered_json::array();
  for (const ChatSearchMatch& match : result.matches) {
    nlohmann::ordered_json row;
    row["sessionId"] = match.session_id;
    row["title"] = match.title;
    row["projectPath"] = match.project_path;
    row["projectName"] = match.project_name;
    row["branch"] =
        match.branch ? nlohmann::ordered_json(*match.branch) : nlohmann::ordered_json(nullptr);
    row["archived"] = match.archived;
    row["modified"] = match.modified;
    row["snippet"] =
        match.snippet ? nlohmann::ordered_json(*match.snippet) : nlohmann::ordered_json(nullptr);
    row["matchedIn"] = match.matched_in;
    matches.push_back(std::move(row));
  }
  nlohmann::ordered_json out;
  out["matches"] = std::move(matches);
  out["total"] = result.total;
  out["partial"] = result.partial;
  return out;
}

Result<ChatSearchResult> run_chat_search(const SearchInput& input,
                                         const std::atomic<std::uint64_t>& generation_counter,
                                         std::uint64_t generation) {
  auto hold = lock_chat_search_cache();
  if (!hold) return fail(std::string(kSearchUnavailable));
  auto result = search_chat_logs(**hold, input, generation_counter, generation);
  note_search_finished(std::chrono::steady_clock::now());
  return result;
}

}  // namespace quorvel::chat_search
