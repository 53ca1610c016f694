#include "chat_search/chat_line_filter.h"

#include <algorithm>
#include <bit>
#include <bitset>
#include <cstdint>
#include <optional>

#include "base/text.h"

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

// The quotes of a line, found 64 bytes at a time: one bit mask per block,
// walked bit by bit, in place of a search call per quote.
class Quotes {
 public:
  explicit Quotes(std::string_view line) : line_(line) {}

  // What `next_plain` gives once a block it reached holds a backslash.
  static constexpr std::size_t kEscapes = std::string_view::npos - 1;

  // The line's quotes in order, each once (not to be mixed with `next`).
  std::size_t next_plain() {
    while (mask_ == 0) {
      if (next_block_ >= line_.size()) return std::string_view::npos;
      block_ = next_block_;
      next_block_ += 64;
      mask_ = quotes_at(block_);
      if (escapes_) return kEscapes;
    }
    const std::size_t at = block_ + static_cast<std::size_t>(std::countr_zero(mask_));
    mask_ &= mask_ - 1;
    return at;
  }

  // The first quote at or after `from`.
  std::size_t next(std::size_t from) {
    while (from < line_.size()) {
      const std::size_t block = from & ~std::size_t{63};
      if (block != block_) {
        block_ = block;
        mask_ = quotes_at(block);
      }
      const std::uint64_t left = mask_ & (~std::uint64_t{0} << (from - block));
      if (left != 0) return block + static_cast<std::size_t>(std::countr_zero(left));
      from = block + 64;
    }
    return std::string_view::npos;
  }

 private:
  // The block's quotes as bits; notes whether it holds a backslash.
  std::uint64_t quotes_at(std::size_t block) {
    const char* p = line_.data() + block;
    const std::size_t length = std::min<std::size_t>(64, line_.size() - block);
    std::uint64_t mask = 0;
    std::size_t at = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    __m128i escaped = _mm_setzero_si128();
    const auto bits = [&](const char* from) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      escaped = _mm_or_si128(escaped, _mm_cmpeq_epi8(bytes, backslash));
      return std::uint64_t{
          static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, quote)))};
    };
    for (; at + 16 <= length; at += 16) mask |= bits(p + at) << at;
    // The last few bytes of a longer line: the 16 that end the line, those
    // already seen shifted out (a backslash among them was seen already).
    if (at < length && line_.size() >= 16) {
      const std::size_t rest = length - at;
      mask |= (bits(p + length - 16) >> (16 - rest)) << at;
      at = length;
    }
    escapes_ = escapes_ || _mm_movemask_epi8(escaped) != 0;
#endif
    for (; at < length; ++at) {
      if (p[at] == '"') mask |= std::uint64_t{1} << at;
      if (p[at] == '\\') escapes_ = true;
    }
    return mask;
  }

  std::string_view line_;
  std::size_t block_ = std::string_view::npos;
  std::size_t next_block_ = 0;
  std::uint64_t mask_ = 0;
  bool escapes_ = false;
};

// The closing quote of the string whose content starts at `from`.
std::size_t string_end(std::string_view line, Quotes& quotes, std::size_t from) {
  for (std::size_t quote = quotes.next(from); quote != std::string_view::npos;
       quote = quotes.next(quote + 1)) {
    std::size_t backslashes = 0;
    while (quote - backslashes > from && line[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote;
  }
  return std::string_view::npos;
}

inline bool is_text_key(std::string_view key) {
  return (key.size() == 4 && key == "text") || (key.size() == 9 && key == "finalText");
}

// `each_text_value` for a line without a backslash, where every quote
// delimits a string, so that the strings pair off in order: a key is a
// string a colon follows, and a text's value is the next string. Nothing
// once a backslash turns up; the texts offered until then lie before it,
// where the strings pair off as they do when walked with escapes.
template <typename Each>
std::optional<bool> each_plain_text_value(std::string_view line, Each&& each) {
  constexpr std::size_t kEnd = std::string_view::npos;
  Quotes quotes(line);
  for (;;) {
    const std::size_t open = quotes.next_plain();
    if (open == Quotes::kEscapes) return std::nullopt;
    if (open == kEnd) return true;
    const std::size_t close = quotes.next_plain();
    if (close == Quotes::kEscapes) return std::nullopt;
    if (close == kEnd) return false;
    const std::size_t colon = after_space(line, close + 1);
    if (colon >= line.size() || line[colon] != ':') continue;
    if (!is_text_key(line.substr(open + 1, close - open - 1))) continue;
    const std::size_t value = after_space(line, colon + 1);
    if (value >= line.size() || line[value] != '"') continue;
    // The value's opening quote, at `value`, then its closing one.
    if (quotes.next_plain() == Quotes::kEscapes) return std::nullopt;
    const std::size_t value_end = quotes.next_plain();
    if (value_end == Quotes::kEscapes) return std::nullopt;
    if (value_end == kEnd) return false;
    each(line.substr(value + 1, value_end - value - 1), false);
  }
}

// Offers the raw content of every string that follows a "text" or
// "finalText" key, at any depth: the only places a searchable text can sit,
// and whether it may hold escapes.
// False when a key is written with escapes, which could spell either, or a
// string does not end.
template <typename Each>
bool each_text_value(std::string_view line, Each&& each) {
  if (const auto plain = each_plain_text_value(line, each)) return *plain;
  Quotes quotes(line);
  for (std::size_t at = 0;;) {
    const std::size_t open = quotes.next(at);
    if (open == std::string_view::npos) return true;
    const std::size_t close = string_end(line, quotes, open + 1);
    // An unterminated string (a torn line): judged by all of its bytes, so
    // that one that may have held a match still counts as unread.
    if (close == std::string_view::npos) return false;
    const std::size_t colon = after_space(line, close + 1);
    at = close + 1;
    if (colon >= line.size() || line[colon] != ':') continue;
    const std::string_view key = line.substr(open + 1, close - open - 1);
    if (key.find('\\') != std::string_view::npos) return false;
    at = colon + 1;
    if (!is_text_key(key)) continue;
    const std::size_t value = after_space(line, colon + 1);
    if (value >= line.size() || line[value] != '"') continue;
    const std::size_t value_end = string_end(line, quotes, value + 1);
    if (value_end == std::string_view::npos) return false;
    each(line.substr(value + 1, value_end - value - 1), true);
    at = value_end + 1;
  }
}

// The string's content unescaped and lower-cased, when all of it is ASCII.
bool ascii_lower_content(std::string_view raw, std::string& out) {
  out.clear();
  for (std::size_t at = 0; at < raw.size(); ++at) {
    char c = raw[at];
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (c == '\\') {
      if (++at >= raw.size()) return false;
      switch (raw[at]) {
        case 'n':
          c = '\n';
          break;
        case 't':
          c = '\t';
          break;
        case 'r':
          c = '\r';
          break;
        case 'b':
          c = '\b';
          break;
        case 'f':
          c = '\f';
          break;
        case '"':
        case '\\':
        case '/':
          c = raw[at];
          break;
        case 'u': {
          int code = 0;
          for (std::size_t k = 1; k <= 4; ++k) {
            const int digit = at + k < raw.size() ? hex_value(raw[at + k]) : -1;
            if (digit < 0) return false;
            code = code * 16 + digit;
          }
          if (code >= 0x80) return false;
          c = static_cast<char>(code);
          at += 4;
          break;
        }
        default:
          return false;
      }
    }
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return true;
}

}  // namespace

ChatLineFilter::ChatLineFilter(const std::vector<std::string>& words, ExactTest exact)
    : exact_(std::move(exact)) {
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

bool ChatLineFilter::may_match_line(std::string_view line) const {
  bool possible = false;
  const bool read = each_text_value(line, [&](std::string_view value, bool escapes) {
    if (possible || !may_match_text(value, escapes)) return;
    thread_local std::string lower;
    possible = !exact_ || !ascii_lower_content(value, lower) || exact_(lower);
  });
  return read ? possible : may_match(line);
}

std::size_t ChatLineFilter::lines_ruled_out(std::string_view lines) const {
  std::size_t start = 0;
  while (start < lines.size()) {
    const std::size_t feed = lines.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? lines.size() : feed + 1;
    if (may_match_line(lines.substr(start, end - start))) return start;
    start = end;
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
