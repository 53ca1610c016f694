#include "chat_search/chat_line_filter.h"

#include <algorithm>
#include <bit>
#include <bitset>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/text.h"
#include "chat_search/chat_log_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::chat_search {
namespace {

// ASCII letters from the rarest in English text to the most common; digits,
// which every log line holds in its ids and numbers, come last.
constexpr std::string_view kRarestFirst = "zqxjkvbpygfwmuclhdrsniotae0123456789";

bool is_ascii_alphanumeric(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Whether a byte, with the ASCII case bit set, equals `folded`: for a letter
// both of its cases; for a digit the digit (and a control byte no stored
// string holds, which errs towards a match).
bool holds_folded(std::string_view raw, char folded) {
  const char* p = raw.data();
  const char* const end = p + raw.size();
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi8(folded);
  const __m128i bit = _mm_set1_epi8(0x20);
  const auto hit = [&](const char* at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_cmpeq_epi8(_mm_or_si128(bytes, bit), want);
  };
  for (; end - p >= 64; p += 64) {
    const __m128i any =
        _mm_or_si128(_mm_or_si128(hit(p), hit(p + 16)), _mm_or_si128(hit(p + 32), hit(p + 48)));
    if (_mm_movemask_epi8(any) != 0) return true;
  }
  for (; end - p >= 16; p += 16) {
    if (_mm_movemask_epi8(hit(p)) != 0) return true;
  }
  // The last bytes as the 16 that end the text, some seen already.
  if (p < end && raw.size() >= 16) return _mm_movemask_epi8(hit(end - 16)) != 0;
#endif
  for (; p < end; ++p) {
    if ((*p | 0x20) == folded) return true;
  }
  return false;
}

bool holds_non_ascii(std::string_view raw) {
  const char* p = raw.data();
  const char* const end = p + raw.size();
#if defined(__SSE2__)
  const auto high = [](const char* at) {
    return _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))) != 0;
  };
  for (; end - p >= 16; p += 16) {
    if (high(p)) return true;
  }
  if (p < end && raw.size() >= 16) return high(end - 16);
#endif
  for (; p < end; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) return true;
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What the bytes may hold beyond their own ASCII letters: the letters that
// "\u" escapes spell, and whether one spells something outside ASCII.
struct Hidden {
  std::bitset<128> escaped;
  bool escaped_non_ascii = false;
  bool anything = false;  // an escape too broken to read
};

Hidden hidden_in(std::string_view raw) {
  Hidden hidden;
  for (std::size_t at = raw.find('\\'); at != std::string_view::npos; at = raw.find('\\', at)) {
    if (at + 1 >= raw.size()) break;
    if (raw[at + 1] != 'u') {
      at += 2;  // a two-character escape, "\\" included
      continue;
    }
    int code = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int digit = at + 2 + k < raw.size() ? hex_value(raw[at + 2 + k]) : -1;
      if (digit < 0) {
        hidden.anything = true;
        return hidden;
      }
      code = code * 16 + digit;
    }
    if (code >= 0x80) {
      hidden.escaped_non_ascii = true;
    } else {
      hidden.escaped.set(static_cast<std::size_t>(code | 0x20));
    }
    at += 6;
  }
  return hidden;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t after_space(std::string_view line, std::size_t at) {
  while (at < line.size() && is_json_space(line[at])) ++at;
  return at;
}

// The quotes of a line that delimit its strings, found 64 bytes at a time:
// one bit mask per block, walked bit by bit, in place of a search call per
// quote. A quote that an odd run of backslashes comes before is escaped and
// left out, with the runs followed from one block into the next.
class Quotes {
 public:
  explicit Quotes(std::string_view line) : line_(line) {}

  // The line's delimiting quotes in order, each once; npos after the last.
  std::size_t next() {
    while (mask_ == 0) {
      if (next_block_ >= line_.size()) return std::string_view::npos;
      block_ = next_block_;
      next_block_ += 64;
      mask_ = quotes_at(block_);
    }
    const std::size_t at = block_ + static_cast<std::size_t>(std::countr_zero(mask_));
    mask_ &= mask_ - 1;
    return at;
  }

  // Whether a backslash has turned up in the blocks read so far.
  bool escapes() const { return escapes_; }

 private:
  std::uint64_t quotes_at(std::size_t block) {
    const char* p = line_.data() + block;
    const std::size_t length = std::min<std::size_t>(64, line_.size() - block);
    std::uint64_t quotes = 0;
    std::uint64_t backslashes = 0;
    std::size_t at = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const auto bits = [&](const char* from, std::uint64_t& into_quotes,
                          std::uint64_t& into_backslashes) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      into_quotes = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, quote)));
      into_backslashes =
          static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, backslash)));
    };
    for (; at + 16 <= length; at += 16) {
      std::uint64_t q = 0, b = 0;
      bits(p + at, q, b);
      quotes |= q << at;
      backslashes |= b << at;
    }
    // The last few bytes of a longer line: the 16 that end the line, those
    // already seen shifted out.
    if (at < length && line_.size() >= 16) {
      const std::size_t rest = length - at;
      std::uint64_t q = 0, b = 0;
      bits(p + length - 16, q, b);
      quotes |= (q >> (16 - rest)) << at;
      backslashes |= (b >> (16 - rest)) << at;
      at = length;
    }
#endif
    for (; at < length; ++at) {
      if (p[at] == '"') quotes |= std::uint64_t{1} << at;
      if (p[at] == '\\') backslashes |= std::uint64_t{1} << at;
    }
    escapes_ = escapes_ || backslashes != 0;
    return quotes & ~escaped_by(backslashes);
  }

  // The bytes that a backslash escapes: the second of each pair in a run of
  // backslashes, and the byte after a run of odd length (bit arithmetic
  // that finds the runs starting on odd and even places at once).
  std::uint64_t escaped_by(std::uint64_t backslashes) {
    if (backslashes == 0 && carried_ == 0) return 0;
    backslashes &= ~carried_;
    const std::uint64_t follows = backslashes << 1 | carried_;
    constexpr std::uint64_t kEven = 0x5555555555555555ULL;
    const std::uint64_t odd_starts = backslashes & ~kEven & ~follows;
    std::uint64_t even_runs = 0;
    carried_ = __builtin_add_overflow(odd_starts, backslashes, &even_runs) ? 1 : 0;
    return (kEven ^ (even_runs << 1)) & follows;
  }

  std::string_view line_;
  std::size_t block_ = 0;
  std::size_t next_block_ = 0;
  std::uint64_t mask_ = 0;
  std::uint64_t carried_ = 0;  // the next block's first byte is escaped
  bool escapes_ = false;
};

inline bool is_text_key(std::string_view key) {
  return (key.size() == 4 && key == "text") || (key.size() == 9 && key == "finalText");
}

// Offers the raw content of every string that follows a "text" or
// "finalText" key, at any depth: the only places a searchable text can sit,
// and whether it may hold escapes. The strings pair off in order: a key is
// a string a colon follows, and a text's value is the next string.
// False when a key is written with escapes, which could spell either, or a
// string does not end.
template <typename Each>
bool each_text_value(std::string_view line, Each&& each) {
  constexpr std::size_t kEnd = std::string_view::npos;
  Quotes quotes(line);
  for (;;) {
    const std::size_t open = quotes.next();
    if (open == kEnd) return true;
    const std::size_t close = quotes.next();
    // An unterminated string (a torn line): judged by all of its bytes, so
    // that one that may have held a match still counts as unread.
    if (close == kEnd) return false;
    const std::size_t colon = after_space(line, close + 1);
    if (colon >= line.size() || line[colon] != ':') continue;
    const std::string_view key = line.substr(open + 1, close - open - 1);
    if (quotes.escapes() && key.find('\\') != std::string_view::npos) return false;
    if (!is_text_key(key)) continue;
    const std::size_t value = after_space(line, colon + 1);
    if (value >= line.size() || line[value] != '"') continue;
    // The value's opening quote, at `value`, then its closing one.
    quotes.next();
    const std::size_t value_end = quotes.next();
    if (value_end == kEnd) return false;
    each(line.substr(value + 1, value_end - value - 1), quotes.escapes(), nullptr);
  }
}

// The bytes before `at` that are backslashes, counted back from it.
std::size_t backslashes_before(std::string_view line, std::size_t at) {
  std::size_t count = 0;
  while (at > count && line[at - count - 1] == '\\') ++count;
  return count;
}

// Where a string whose content starts at `from` ends (its closing quote),
// and whether a backslash is in it; npos for a string that does not end
// before the line does (no string holds a raw line feed).
std::pair<std::size_t, bool> string_end(std::string_view line, std::size_t from) {
  bool escapes = false;
  std::size_t at = from;
  while (at < line.size()) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i newline = _mm_set1_epi8('\n');
    for (; at + 16 <= line.size(); at += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + at));
      const int found = _mm_movemask_epi8(
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                       _mm_cmpeq_epi8(bytes, newline)));
      if (found != 0) {
        at += static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(found)));
        break;
      }
    }
#endif
    while (at < line.size() && line[at] != '"' && line[at] != '\\' && line[at] != '\n') ++at;
    if (at >= line.size() || line[at] == '\n') break;
    if (line[at] == '"') return {at, escapes};
    if (at + 1 < line.size() && line[at + 1] == '\n') break;
    escapes = true;
    at += 2;  // the escaped byte; a "\u" escape's digits are plain bytes
  }
  return {std::string_view::npos, escapes};
}

// A string's content as the search lower-cases a text, read in the pass
// that finds where the string ends: ASCII letters lower-cased, escapes
// decoded. `high` is none when an escape cannot be told here (one that
// spells something outside ASCII, or a broken one), else whether a byte is
// outside ASCII; `end` is npos for a string that does not end.
struct LoweredString {
  std::size_t end = std::string_view::npos;
  bool escapes = false;
  std::optional<bool> high;
};

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The character an escape after a backslash spells, with how many bytes it
// takes after the backslash; none when it cannot be told here.
std::optional<std::pair<char, std::size_t>> escaped_char(std::string_view line, std::size_t at) {
  if (at >= line.size()) return std::nullopt;
  switch (line[at]) {
    case 'n':
      return std::pair{'\n', std::size_t{1}};
    case 't':
      return std::pair{'\t', std::size_t{1}};
    case 'r':
      return std::pair{'\r', std::size_t{1}};
    case 'b':
      return std::pair{'\b', std::size_t{1}};
    case 'f':
      return std::pair{'\f', std::size_t{1}};
    case '"':
    case '\\':
    case '/':
      return std::pair{line[at], std::size_t{1}};
    case 'u': {
      int code = 0;
      for (std::size_t k = 1; k <= 4; ++k) {
        const int digit = at + k < line.size() ? hex_value(line[at + k]) : -1;
        if (digit < 0) return std::nullopt;
        code = code * 16 + digit;
      }
      if (code >= 0x80) return std::nullopt;
      return std::pair{static_cast<char>(code), std::size_t{5}};
    }
    default:
      return std::nullopt;
  }
}

LoweredString read_lowered(std::string_view line, std::size_t from, std::string& out) {
  // Like `string_end`, the string ends with its line.
  LoweredString read;
  bool told = true;
  bool high = false;
  const std::size_t size = line.size();
  // The content is never longer than the bytes after its opening quote.
  out.resize_and_overwrite(size - from, [&](char* to, std::size_t) {
    std::size_t length = 0;
    std::size_t at = from;
    while (at < size) {
#if defined(__SSE2__)
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i above = _mm_set1_epi8('A' - 1);
      const __m128i below = _mm_set1_epi8('Z' + 1);
      const __m128i bit = _mm_set1_epi8(0x20);
      const __m128i newline = _mm_set1_epi8('\n');
      // Each block is stored lowered whole; only the bytes before a quote
      // or backslash count. Escapes only shorten, so the block fits.
      for (; at + 16 <= size; at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + at));
        const __m128i upper =
            _mm_and_si128(_mm_cmpgt_epi8(bytes, above), _mm_cmplt_epi8(bytes, below));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + length),
                         _mm_or_si128(bytes, _mm_and_si128(upper, bit)));
        const auto stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
            _mm_cmpeq_epi8(bytes, newline))));
        const unsigned kept = stops == 0 ? 16 : static_cast<unsigned>(std::countr_zero(stops));
        const auto highs = static_cast<unsigned>(_mm_movemask_epi8(bytes));
        high = high || (highs & ((1u << kept) - 1)) != 0;
        length += kept;
        if (stops != 0) {
          at += kept;
          break;
        }
      }
#endif
      while (at < size && line[at] != '"' && line[at] != '\\' && line[at] != '\n') {
        high = high || static_cast<unsigned char>(line[at]) >= 0x80;
        to[length++] = lower_ascii(line[at++]);
      }
      if (at >= size || line[at] == '\n') break;
      if (line[at] == '"') {
        read.end = at;
        break;
      }
      if (at + 1 < size && line[at + 1] == '\n') break;
      read.escapes = true;
      if (const auto escaped = told ? escaped_char(line, at + 1) : std::nullopt) {
        to[length++] = lower_ascii(escaped->first);
        at += 1 + escaped->second;
      } else {
        // Its end is still found as `string_end` finds it.
        told = false;
        at += 2;
      }
    }
    return length;
  });
  if (told) read.high = high;
  return read;
}

// What `each_text_value_by_keys` found.
struct KeyRead {
  std::optional<bool> read;
  std::size_t line_end = std::string_view::npos;
};

// Where the JSON blanks of a line that start at `at` end; a line feed ends
// the line, so it is not one of them here.
std::size_t after_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r')) ++at;
  return at;
}

// `each_text_value` for the first line of `text` as a record's writer
// wrote it: its texts found by their keys alone, without walking every
// string before them, in the pass that finds where the line ends. A key is
// a quote that no backslash escapes followed by the name, a quote and a
// colon: in JSON every such quote opens a string, so nothing inside another
// string can look like one. `read` is none when the line is not one this
// can tell (it does not end as a record does, or holds a "\u" escape that
// could spell a key's name), and every string has to be walked; `line_end`
// is where the line ends, after its line feed, npos when it was not reached.
//
// With `lowered`, each text is also lowered into it as it is read, and
// `each` is told how that went.
template <typename Each>
KeyRead each_text_value_by_keys(std::string_view text, std::string* lowered, Each&& each) {
  KeyRead outcome;
  std::size_t at = 0;
  for (;;) {
    // The next quote before "t" or "f", backslash before "u", or line feed.
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i t = _mm_set1_epi8('t');
    const __m128i f = _mm_set1_epi8('f');
    const __m128i u = _mm_set1_epi8('u');
    for (; at + 17 <= text.size(); at += 16) {
      const char* p = text.data() + at;
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
      const __m128i keys =
          _mm_and_si128(_mm_cmpeq_epi8(bytes, quote),
                        _mm_or_si128(_mm_cmpeq_epi8(next, t), _mm_cmpeq_epi8(next, f)));
      const __m128i escapes =
          _mm_and_si128(_mm_cmpeq_epi8(bytes, backslash), _mm_cmpeq_epi8(next, u));
      const int found = _mm_movemask_epi8(
          _mm_or_si128(_mm_or_si128(keys, escapes), _mm_cmpeq_epi8(bytes, newline)));
      if (found != 0) {
        at += static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(found)));
        break;
      }
    }
#endif
    while (at + 1 < text.size() && text[at] != '\n' &&
           !(text[at] == '"' && (text[at + 1] == 't' || text[at + 1] == 'f')) &&
           !(text[at] == '\\' && text[at + 1] == 'u'))
      ++at;
    if (at + 1 >= text.size() || text[at] == '\n') {
      outcome.line_end = std::min(at + 1, text.size());
      break;
    }
    if (text[at] == '\\') return outcome;
    const std::string_view after = text.substr(at + 1);
    std::size_t name = 0;
    if (after.starts_with("text\"")) {
      name = 4;
    } else if (after.starts_with("finalText\"")) {
      name = 9;
    }
    if (name == 0 || backslashes_before(text, at) % 2 != 0) {
      ++at;
      continue;
    }
    const std::size_t colon = after_blanks(text, at + name + 2);
    if (colon >= text.size() || text[colon] != ':') {
      at += name + 2;
      continue;
    }
    const std::size_t value = after_blanks(text, colon + 1);
    if (value >= text.size() || text[value] != '"') {
      at = value;
      continue;
    }
    std::size_t end = std::string_view::npos;
    if (lowered) {
      const LoweredString read = read_lowered(text, value + 1, *lowered);
      end = read.end;
      if (end != std::string_view::npos)
        each(text.substr(value + 1, end - value - 1), read.escapes, &read.high);
    } else {
      const auto [found, escapes] = string_end(text, value + 1);
      end = found;
      if (end != std::string_view::npos)
        each(text.substr(value + 1, end - value - 1), escapes, nullptr);
    }
    if (end == std::string_view::npos) {
      outcome.read = false;
      return outcome;
    }
    at = end + 1;
  }
  // The line ends as a record does, blanks aside.
  std::size_t last = outcome.line_end;
  while (last > 0 && is_json_space(text[last - 1])) --last;
  if (last > 0 && (text[last - 1] == '}' || text[last - 1] == ']')) outcome.read = true;
  return outcome;
}

// Appends the bytes of `run` (no backslash among them), ASCII letters
// lower-cased when `lower` says so; true when one of them is outside ASCII.
bool append_run(std::string& out, std::string_view run, bool lower) {
  const std::size_t base = out.size();
  out.resize(base + run.size());
  return copy_lowering_ascii(run.data(), out.data() + base, run.size(), lower);
}

// The string's content unescaped into `out`, ASCII letters lower-cased when
// `lower` says so. Nothing when it cannot be told here: an escape that
// spells something outside ASCII, or a broken one. Else whether a byte is
// outside ASCII.
std::optional<bool> unescape(std::string_view raw, std::string& out, bool lower) {
  out.clear();
  bool high = false;
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t backslash = std::min(raw.find('\\', at), raw.size());
    high = append_run(out, raw.substr(at, backslash - at), lower) || high;
    if (backslash == raw.size()) break;
    const auto escaped = escaped_char(raw, backslash + 1);
    if (!escaped) return std::nullopt;
    out.push_back(lower ? lower_ascii(escaped->first) : escaped->first);
    at = backslash + 1 + escaped->second;
  }
  return high;
}

// Completes `out`, the content of `raw` with its escapes decoded and its
// ASCII letters lowered (`high`: whether a byte of it is outside ASCII,
// none when an escape cannot be told), into the text as the search
// lower-cases it, and says in `form` what is known of its bytes; false
// when it cannot be told here (bytes that are not UTF-8), so that the line
// is read in full.
bool lowered_form(std::string_view raw, std::string& out, std::optional<bool> high,
                  ChatLineFilter::TextForm& form) {
  using Form = ChatLineFilter::TextForm;
  if (!high) return false;
  form = Form::kAscii;
  if (!*high) return true;
  // What lowers as ASCII is UTF-8 without NUL.
  form = Form::kUtf8;
  if (lowers_as_ascii(out)) return true;
  form = Form::kUnchecked;
  // Outside ASCII: the whole text through the search's own lower-casing.
  if (!text::is_valid_utf8(out)) return false;
  thread_local std::string stored;
  (void)unescape(raw, stored, false);
  out = lower_text(stored);
  return true;
}

// The string's content as the search lower-cases a text; false when it
// cannot be told here (see `unescape`, and bytes that are not UTF-8), so
// that the line is read in full. Without `escapes` the string holds no
// backslash.
bool lower_content(std::string_view raw, std::string& out, bool escapes,
                   ChatLineFilter::TextForm& form) {
  std::optional<bool> high;
  if (escapes) {
    high = unescape(raw, out, true);
  } else {
    out.clear();
    high = append_run(out, raw, true);
  }
  return lowered_form(raw, out, high, form);
}

}  // namespace

ChatLineFilter::ChatLineFilter(const std::vector<std::string>& words, ExactTest exact)
    : given_(words), exact_(std::move(exact)) {
  for (const std::string& word : words) {
    Word prepared;
    std::size_t chars = 0;
    for (std::size_t at = 0; at < word.size();) {
      char32_t c = 0;
      at += text::decode(word, at, c);
      ++chars;
      if (!is_ascii_alphanumeric(c)) continue;
      const char lower = static_cast<char>(c);
      auto known = std::ranges::find(prepared.letters, lower, &Letter::lower);
      if (known != prepared.letters.end()) {
        ++known->positions;
      } else {
        prepared.letters.push_back({lower, 1});
      }
    }
    // One edit apart is tried only for words of four characters or more.
    prepared.absent_allowed = chars >= 4 ? 1 : 0;
    std::ranges::sort(prepared.letters, {},
                      [](const Letter& l) { return kRarestFirst.find(l.lower); });
    if (!prepared.letters.empty()) words_.push_back(std::move(prepared));
  }
}

std::pair<bool, std::size_t> ChatLineFilter::judge_first_line(std::string_view text) const {
  bool possible = false;
  // The search's own test where the text can be told here: it answers
  // exactly, in about the time the letters take to look for. The key
  // reader lowers each text into `lower` as it reads it.
  thread_local std::string lower;
  const auto judge = [&](std::string_view value, bool escapes, const std::optional<bool>* high) {
    if (possible) return;
    TextForm form = TextForm::kUnchecked;
    if (exact_ && (high ? lowered_form(value, lower, *high, form)
                        : lower_content(value, lower, escapes, form))) {
      possible = exact_(lower, form);
      return;
    }
    possible = may_match_text(value, escapes);
  };
  const KeyRead keys = each_text_value_by_keys(text, exact_ ? &lower : nullptr, judge);
  std::size_t end = keys.line_end;
  if (end == std::string_view::npos) {
    const std::size_t feed = text.find('\n');
    end = feed == std::string_view::npos ? text.size() : feed + 1;
  }
  const std::string_view line = text.substr(0, end);
  std::optional<bool> read = keys.read;
  if (!read) {
    possible = false;
    read = each_text_value(line, judge);
  }
  return {*read ? possible : may_match(line), end};
}

bool ChatLineFilter::may_match_line(std::string_view line) const {
  return judge_first_line(line).first;
}

std::size_t ChatLineFilter::lines_ruled_out(std::string_view lines) const {
  std::size_t start = 0;
  while (start < lines.size()) {
    const auto [possible, length] = judge_first_line(lines.substr(start));
    if (possible) return start;
    start += length;
  }
  return start;
}

bool ChatLineFilter::may_match(std::string_view raw) const { return may_match_text(raw, true); }

bool ChatLineFilter::may_match_text(std::string_view raw, bool escapes) const {
  std::optional<Hidden> hidden;
  std::optional<bool> non_ascii;  // looked for only when "i" or "k" is missing
  for (Word& word : words_) {
    std::size_t absent = 0;
    for (auto at = word.letters.begin(); at != word.letters.end(); ++at) {
      const Letter letter = *at;
      if (holds_folded(raw, letter.lower)) continue;
      // Missing here, likely missing from the next text too: looked for
      // first from now on, so that the test can end sooner.
      std::rotate(word.letters.begin(), at, at + 1);
      if (!hidden) hidden = escapes ? hidden_in(raw) : Hidden{};
      if (hidden->anything) return true;
      if (hidden->escaped.test(static_cast<std::size_t>(letter.lower))) continue;
      // U+0130 and U+212A lower-case to "i" (with a dot above) and "k".
      if (letter.lower == 'i' || letter.lower == 'k') {
        if (!non_ascii) non_ascii = hidden->escaped_non_ascii || holds_non_ascii(raw);
        if (*non_ascii) continue;
      }
      absent += letter.positions;
      if (absent > word.absent_allowed) return false;
    }
  }
  return true;
}

}  // namespace quorvel::chat_search
