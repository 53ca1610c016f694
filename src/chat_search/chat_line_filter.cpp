#include "chat_search/chat_line_filter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <bitset>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "base/hex_digit.h"
#include "base/json_lexer.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "chat_search/chat_line_blocks.h"
#include "chat_search/chat_log_scan.h"
#include "chat_search/chat_search.h"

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
      const int digit = at + 2 + k < raw.size() ? text::hex_digit_value(raw[at + 2 + k]) : -1;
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

// Whether two texts of `size` bytes, at least `sizeof(Word)`, agree in
// their first and their last `sizeof(Word)` bytes, which overlap for fewer
// than twice as many: for a size of up to twice that, whether they are equal.
template <typename Word>
bool ends_agree(const char* a, const char* b, std::size_t size) {
  Word a_head = 0, a_tail = 0, b_head = 0, b_tail = 0;
  std::memcpy(&a_head, a, sizeof(Word));
  std::memcpy(&a_tail, a + size - sizeof(Word), sizeof(Word));
  std::memcpy(&b_head, b, sizeof(Word));
  std::memcpy(&b_tail, b + size - sizeof(Word), sizeof(Word));
  return a_head == b_head && a_tail == b_tail;
}

// Whether two texts are the same, most told from their first and last
// eight bytes.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() < 8) return std::memcmp(a.data(), b.data(), a.size()) == 0;
  if (!ends_agree<std::uint64_t>(a.data(), b.data(), a.size())) return false;
  return a.size() <= 16 || std::memcmp(a.data() + 8, b.data() + 8, a.size() - 16) == 0;
}

// Whether `name` is `word`: its length told first, then its bytes compared
// as a few whole words of known size rather than through a call.
template <std::size_t N>
bool is_named(std::string_view name, const char (&word)[N]) {
  constexpr std::size_t kSize = N - 1;
  if (name.size() != kSize) return false;
  if constexpr (kSize >= 8 && kSize <= 16) {
    return ends_agree<std::uint64_t>(name.data(), word, kSize);
  } else if constexpr (kSize >= 4 && kSize < 8) {
    return ends_agree<std::uint32_t>(name.data(), word, kSize);
  } else {
    return std::memcmp(name.data(), word, kSize) == 0;
  }
}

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
        const int digit = at + k < line.size() ? text::hex_digit_value(line[at + k]) : -1;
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

using Byte = json::detail::Byte;

// A string's content as it stands in the line, and whether it holds escapes.
// Set only by `LineWalk::string`, whole.
struct RawString {
  std::string_view content;
  bool escapes;
  // Where the walk lowered it, if it did (see `LineWalk::string`).
  std::string* lowered;
  std::optional<bool> high;
  // The walk's test ruled it out before it was lowered.
  bool ruled_out;
};

// The bytes of one block of a string that are not plain (backslashes,
// control bytes, bytes from 0x80 on), by their offsets from `base`.
struct Specials {
  std::size_t base;
  std::uint64_t bits;
};

// The bytes of a block that backslashes escape: the second of each pair in
// a run of backslashes, and the byte after a run of odd length (bit
// arithmetic that finds the runs starting on odd and even places at once);
// `carried` says whether the block's first byte is escaped, and is then set
// for the next block.
std::uint64_t escaped_by(std::uint64_t backslashes, std::uint64_t& carried) {
  if (backslashes == 0 && carried == 0) return 0;
  backslashes &= ~carried;
  const std::uint64_t follows = backslashes << 1 | carried;
  constexpr std::uint64_t kEven = 0x5555555555555555ULL;
  const std::uint64_t odd_starts = backslashes & ~kEven & ~follows;
  std::uint64_t even_runs = 0;
  carried = __builtin_add_overflow(odd_starts, backslashes, &even_runs) ? 1 : 0;
  return (kEven ^ (even_runs << 1)) & follows;
}

// The quote that ends the string whose content starts at `from` of `text`,
// with the bytes before it that are not plain added to `specials`; npos
// when the text has none. The byte before `from` is the string's opening
// quote, which no escape reaches past, so the string is read from its own
// start, in blocks of 64 bytes classified a few at a time, more as the
// string goes on.
std::size_t string_close(std::string_view text, std::size_t from, BlockCode code,
                         std::vector<Specials>& specials) {
  constexpr std::size_t kMostAhead = 8;
  std::array<StringBlock, kMostAhead> blocks;
  std::uint64_t carried = 0;
  std::size_t ahead = 2;
  for (std::size_t base = from; base < text.size(); ahead = std::min(ahead * 2, kMostAhead)) {
    std::size_t count = std::min((text.size() - base) / 64, ahead);
    if (count == 0) {
      std::array<char, 64> padded;
      classify_strings(code, block_of(text, base, padded), 1, blocks.data());
      count = 1;
    } else {
      classify_strings(code, text.data() + base, count, blocks.data());
    }
    for (std::size_t k = 0; k < count; ++k, base += 64) {
      const StringBlock& block = blocks[k];
      const std::uint64_t quotes = block.quotes & ~escaped_by(block.backslashes, carried);
      const std::uint64_t others = block.backslashes | block.others;
      if (quotes != 0) {
        const auto at = static_cast<unsigned>(std::countr_zero(quotes));
        const std::uint64_t before = others & ((std::uint64_t{1} << at) - 1);
        if (before != 0) specials.push_back({base, before});
        return base + at;
      }
      if (others != 0) specials.push_back({base, others});
    }
  }
  return std::string_view::npos;
}

// The first line of a text walked as the scan's parser reads it, value by
// value, in a pass that finds every string's end many bytes at a time and
// where the line ends. It builds nothing: it tells whether the line is a
// readable record (a whole JSON value of the language the parser accepts,
// shaped as a record) and, for one, where its searchable text lies. It
// answers "readable" only when the parser would; anything else is left to
// the parser. No JSON value holds a raw line feed (a string may not), so
// one outside a string ends the line, and one inside a string breaks it.
class LineWalk {
 public:
  // What a value means to the record: the few members the parser reads.
  enum class Role : std::uint8_t { kNone, kSubagent, kPayload, kType, kText, kFinalText };

  // The shape of a readable record the walk read whole after the members
  // the session's event writer puts first and the payload's type: its bytes
  // as they stood, where its scalars lie in them and what each scalar
  // meant. A record of the same type whose bytes between its scalars are
  // the same, and whose scalars are valid with the kinds the record's
  // members had, is as readable as it, with the same members: replacing a
  // scalar by another keeps a JSON text's grammar, and the keys and
  // brackets are the same. Bytes that are the same as the shape's from the
  // same place in the grammar on are read the same way: a scalar that
  // they hold, and the byte after it, is the shape's own.
  struct Skeleton {
    struct Slot {
      std::uint16_t value_start;  // in `bytes`
      std::uint16_t value_end;
      Role role;
      json::Kind kind;  // for a member's value, the kind it must keep
      bool first;       // the first value of its member
      bool varies;      // it was not the shape's own in a record that followed it
    };
    bool ready = false;
    std::string type;   // the payload's type, as it stands
    std::string bytes;  // ended by `kPadding` bytes of padding
    std::size_t size = 0;
    std::vector<Slot> slots;
    std::array<std::pair<std::size_t, json::Kind>, 6> members{};
    // Lines of this type whose shape was another in a row, and how many
    // more are walked before the shape is tried again.
    unsigned misses = 0;
    unsigned resting = 0;
  };
  static constexpr std::size_t kSkeletons = 16;
  static constexpr std::size_t kLongestType = 64;
  static constexpr std::size_t kLongestShape = 16'384;
  static constexpr std::size_t kMostSlots = 256;
  static constexpr std::size_t kPadding = 16;

  // What a walk reuses from one line to the next.
  struct Space {
    std::array<Skeleton, kSkeletons> skeletons;
    std::size_t next_skeleton = 0;  // the one replaced next
    std::vector<Specials> specials;
    std::array<std::string, 2> lowered;
    // The last text a test ruled out, a whole string of at most
    // `kRememberedText` bytes, and which test it was (0: none): a turn's
    // final text repeats its last reply, and the same bytes are ruled out
    // again by that test without a look.
    std::uint64_t ruled_out_by = 0;
    std::string ruled_out;
    bool ruled_out_escapes = false;
  };
  static constexpr std::size_t kRememberedText = 65'536;

  // Whether a text's raw content may match, asked before it is lowered;
  // `readable` bytes from its start may be read, its own and more.
  using WorthLowering = bool (*)(const void* context, std::string_view content,
                                 std::size_t readable);

  // With `lower`, the "text" and "finalText" strings of the payload are
  // lowered into the space's two strings as they are read, those that
  // `worth` (when given) lets through.
  // `tester` names the test of `worth` for what the space remembers of it
  // (0: nothing is remembered).
  LineWalk(std::string_view text, Space& space, bool lower, WorthLowering worth = nullptr,
           const void* worth_context = nullptr, std::uint64_t tester = 0)
      : begin_(reinterpret_cast<const Byte*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        scratch_space_(space),
        lower_(lower),
        worth_(worth),
        worth_context_(worth_context),
        tester_(tester) {}

  // True for a readable record; `text` then points to its searchable text,
  // if it has one, held by the walk.
  bool readable(const RawString*& text);
  // The line's length, its line feed included, once `readable` has answered.
  std::size_t line_length() const;

 private:
  // What is known of one of those members.
  struct Member {
    std::size_t count = 0;
    json::Kind kind = json::Kind::kNull;  // of the first
    RawString string;                     // of the first, when a string
  };

  // JSON white space but the line feed, which ends the line: a byte above
  // the space, as most are, ends it at once.
  void skip_whitespace() {
    while (p_ != end_ && *p_ <= ' ' && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }
  // The length of the content of a string that starts at `start`, when it
  // is plain (no escape, no control byte) and told from its first 64 bytes,
  // 16 at a time.
  [[gnu::always_inline]] bool short_plain(const Byte* start, std::size_t& length) const {
#if defined(__SSE2__)
    const auto masks = [](const Byte* at, unsigned& quotes, unsigned& others) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'))));
      others = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
          _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')), _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)))));
    };
    if (end_ - start < 64) return false;
    unsigned quotes = 0;
    unsigned others = 0;
    std::size_t k = 0;
    masks(start, quotes, others);
    while (quotes == 0 && others == 0 && k < 48) {
      k += 16;
      masks(start + k, quotes, others);
    }
    // No byte that is not plain up to the first quote.
    if (quotes == 0 || (others & (quotes ^ (quotes - 1))) != 0) return false;
    length = k + static_cast<std::size_t>(std::countr_zero(quotes));
    return true;
#else
    (void)start;
    (void)length;
    return false;
#endif
  }
  // A string, `p_` on its opening quote. The most of them (keys, names,
  // ids, times) are short and plain, and told here from their first 64
  // bytes.
  [[gnu::always_inline]] bool string(RawString& out, std::string* lowered = nullptr) {
    const Byte* const start = p_ + 1;
    std::size_t length = 0;
    if (!lowered && short_plain(start, length)) {
      out.content = std::string_view(reinterpret_cast<const char*>(start), length);
      out.escapes = false;
      out.lowered = nullptr;
      out.high.reset();
      out.ruled_out = false;
      p_ = start + length + 1;
      return true;
    }
    return string_in_full(out, lowered);
  }
  // A string whose content nothing reads.
  [[gnu::always_inline]] bool skip_string() {
    const Byte* const start = p_ + 1;
    std::size_t length = 0;
    if (short_plain(start, length)) {
      p_ = start + length + 1;
      return true;
    }
    return string_in_full(scratch_, nullptr);
  }
  bool string_in_full(RawString& out, std::string* lowered);
  [[gnu::always_inline]] bool number();
  bool number_in_full();
  // A literal, its bytes compared as words of known size.
  template <std::size_t N>
  bool literal(const char (&word)[N]) {
    if (static_cast<std::size_t>(end_ - p_) < N - 1 ||
        !is_named(std::string_view(reinterpret_cast<const char*>(p_), N - 1), word))
      return false;
    p_ += N - 1;
    return true;
  }
  [[gnu::always_inline]] bool key();
  // A string's content with its escapes decoded (valid ones: the string was read).
  std::string_view decode(const RawString& raw);
  Role element_role() {
    return depth_ == 1 ? (++root_elements_ == 1 ? Role::kSubagent : Role::kPayload) : Role::kNone;
  }
  // Counts a value of the record's members; the first one's kind is kept.
  void note(Role role, json::Kind kind);
  // Notes the payload's first "type" string.
  void note_type(const RawString& type);
  bool record(const RawString*& text);
  // Where the walk of a record as the session's event writer starts it
  // goes on: at its start (another record), at the payload's value, or
  // after the payload's type.
  enum class Resume { kAtStart, kAtPayload, kAfterType };
  // The members the session's event writer puts before every payload.
  [[gnu::always_inline]] Resume writer_header();
  // A scalar value, `p_` on its first byte; for a string, read into its
  // member's place when it is the member's `first` value.
  [[gnu::always_inline]] bool scalar(Role role, bool first, json::Kind& kind);
  // Whether the rest of the record, after the payload's type, has the
  // shape of `skeleton`, read to its end when it has; the members are then
  // as the skeleton's record had them.
  bool follow(Skeleton& skeleton);
  // Back to the line's start, nothing read.
  void restart();
  // After the payload's type: the rest of the record read by the shape of
  // the last one of its type, when it has that shape (`whole_` is then
  // set); else, unless the type's records keep changing their shape, the
  // walk that goes on takes this record's shape.
  void follow_or_learn();

  const Byte* begin_;
  const Byte* p_;
  const Byte* end_;
  Space& scratch_space_;
  bool lower_;
  WorthLowering worth_;
  const void* worth_context_;
  std::uint64_t tester_;
  bool whole_ = false;  // the line was read to its end
  // Whether each open container is an object; left unset beyond the depth,
  // as zeroing it for every line costs more than the walk of a short one.
  std::array<bool, json::kMaxDepth> object_;
  std::size_t depth_ = 0;
  bool payload_open_ = false;  // the container open at depth 2 is the payload
  json::Kind root_ = json::Kind::kNull;
  std::size_t root_elements_ = 0;
  Role role_ = Role::kNone;  // of the value about to be read
  std::array<Member, 6> members_;
  // Which of the payload's strings its type, once read, makes searchable:
  // only that one is worth lowering.
  Role searchable_ = Role::kNone;
  bool typed_ = false;
  Skeleton* learning_ = nullptr;
  const Byte* shape_from_ = nullptr;  // where the bytes of the skeleton learnt start
  RawString scratch_;
  std::string decoded_;
};

// What the escapes of two characters stand for, by their second; the
// letters of none of them have a case to lower.
constexpr auto kSimpleEscapes = [] {
  std::array<char, 256> decoded{};
  decoded['"'] = '"';
  decoded['\\'] = '\\';
  decoded['/'] = '/';
  decoded['b'] = '\b';
  decoded['f'] = '\f';
  decoded['n'] = '\n';
  decoded['r'] = '\r';
  decoded['t'] = '\t';
  return decoded;
}();

// A string, `p_` on its opening quote. With `lowered`, its content is also
// written there as the search lowers a text's ASCII letters, escapes
// decoded: `out.high` then says whether a byte of it lies beyond ASCII, and
// is none when an escape spells such a character, which is left to the
// letters test. Only the bytes that keep a string from being plain are
// looked at one by one; the runs between them are printable ASCII.
bool LineWalk::string_in_full(RawString& out, std::string* lowered) {
  const Byte* const start = p_ + 1;
  const std::size_t from = static_cast<std::size_t>(start - begin_);
  if (lowered && worth_ && tester_ != 0 && scratch_space_.ruled_out_by == tester_) {
    // The bytes of the last text this test ruled out, then a quote: the
    // same whole string, which no escape before that quote can reach past.
    const std::string& known = scratch_space_.ruled_out;
    if (static_cast<std::size_t>(end_ - start) > known.size() && start[known.size()] == '"' &&
        std::memcmp(start, known.data(), known.size()) == 0) {
      out.content = std::string_view(reinterpret_cast<const char*>(start), known.size());
      out.escapes = scratch_space_.ruled_out_escapes;
      out.lowered = nullptr;
      out.high.reset();
      out.ruled_out = true;
      p_ = start + known.size() + 1;
      return true;
    }
  }
  std::vector<Specials>& specials = scratch_space_.specials;
  specials.clear();
  const std::size_t close = string_close(std::string_view(reinterpret_cast<const char*>(begin_),
                                                          static_cast<std::size_t>(end_ - begin_)),
                                         from, best_block_code(), specials);
  // A failure leaves `p_` before the line's line feed: on the content.
  p_ = start;
  if (close == std::string_view::npos) return false;
  const Byte* const stop = begin_ + close;
  bool ruled_out = false;
  if (lowered && worth_ &&
      !worth_(worth_context_, std::string_view(reinterpret_cast<const char*>(start), close - from),
              static_cast<std::size_t>(end_ - start))) {
    lowered = nullptr;
    ruled_out = true;
  }
  char* const to = lowered ? (lowered->resize(close - from), lowered->data()) : nullptr;
  std::size_t length = 0;
  bool escapes = false;
  bool told = true;
  bool high = false;
  const Byte* p = start;
  const auto plain_up_to = [&](const Byte* at) {
    if (to) {
      (void)copy_lowering_ascii(reinterpret_cast<const char*>(p), to + length,
                                static_cast<std::size_t>(at - p), true);
    }
    length += static_cast<std::size_t>(at - p);
    p = at;
  };
  for (const Specials& block : specials) {
    for (std::uint64_t bits = block.bits; bits != 0; bits &= bits - 1) {
      const Byte* const at = begin_ + block.base + std::countr_zero(bits);
      if (at < p) continue;  // within the escape or character before
      plain_up_to(at);
      if (*p == '\\') {
        escapes = true;
        // The two-character escapes, most of them, told from a table.
        if (const char simple = p + 1 < stop ? kSimpleEscapes[p[1]] : '\0'; simple != '\0') {
          if (to) to[length++] = simple;
          p += 2;
          continue;
        }
        std::size_t bytes = 0;
        Byte first = 0;
        const auto fault = json::detail::lex_escape(p, stop, [&](Byte decoded) {
          if (bytes++ == 0) first = decoded;
        });
        if (fault != json::detail::LexFault::kNone) return false;
        if (bytes != 1) {
          told = false;
        } else if (to) {
          to[length++] = lower_ascii(static_cast<char>(first));
        }
      } else if (*p >= 0x80) {
        const std::size_t bytes = json::detail::utf8_sequence(p, stop);
        if (bytes == 0) return false;
        if (to) std::memcpy(to + length, p, bytes);
        length += bytes;
        p += bytes;
        high = true;
      } else {
        return false;  // a control byte
      }
    }
  }
  plain_up_to(stop);
  if (lowered) lowered->resize(length);
  // Set field by field: a whole new value built on the stack and copied
  // stalls on its own stores.
  out.content = std::string_view(reinterpret_cast<const char*>(start),
                                 static_cast<std::size_t>(stop - start));
  out.escapes = escapes;
  out.lowered = lowered;
  out.high.reset();
  if (lowered && told) out.high = high;
  out.ruled_out = ruled_out;
  p_ = stop + 1;
  if (ruled_out && tester_ != 0 && out.content.size() <= kRememberedText) {
    scratch_space_.ruled_out_by = tester_;
    scratch_space_.ruled_out.assign(out.content);
    scratch_space_.ruled_out_escapes = escapes;
  }
  return true;
}

// How many digits, up to 16, start at `at` (before `end`): sixteen bytes
// looked at together where they can be read, so that the count is told
// without a branch for each digit.
[[gnu::always_inline]] inline std::size_t leading_digits(const json::detail::Byte* at,
                                                         const json::detail::Byte* end) {
#if defined(__SSE2__)
  if (end - at >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i shifted = _mm_add_epi8(bytes, _mm_set1_epi8(static_cast<char>(0x80 - '0')));
    const auto digits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + 10)))));
    return static_cast<std::size_t>(std::countr_one(digits));
  }
#endif
  std::size_t count = 0;
  while (count < 16 && at + count != end && at[count] >= '0' && at[count] <= '9') ++count;
  return count;
}

inline bool LineWalk::number() {
  // Most have a few digits and perhaps a fraction, no exponent: with fewer
  // than 16 digits before the point, never out of any reading's range.
  const Byte* const digits = p_ + (*p_ == '-' ? 1 : 0);
  const std::size_t count = leading_digits(digits, end_);
  const Byte* end = digits + count;
  bool plain = count >= 1 && count < 16 && (*digits != '0' || count == 1);
  if (plain && end != end_ && *end == '.') {
    const std::size_t fraction = leading_digits(end + 1, end_);
    plain = fraction >= 1 && fraction < 16;
    end += 1 + fraction;
  }
  if (plain && (end == end_ || (*end != 'e' && *end != 'E'))) {
    p_ = end;
    return true;
  }
  return number_in_full();
}

bool LineWalk::number_in_full() {
  const Byte* const start = p_;
  json::detail::NumberLexeme lexeme;
  if (json::detail::lex_number(p_, end_, lexeme) != json::detail::LexFault::kNone) return false;
  constexpr std::uint64_t kSignedLimit = std::uint64_t{1} << 63;
  if (!lexeme.is_float && !lexeme.overflow &&
      (!lexeme.negative || lexeme.magnitude <= kSignedLimit))
    return true;
  // As a double: one too large for it is refused, as the parser refuses it.
  double value = 0;
  const auto [at, error] = std::from_chars(reinterpret_cast<const char*>(start),
                                           reinterpret_cast<const char*>(p_), value);
  (void)at;
  if (error != std::errc::result_out_of_range) return error == std::errc();
  const long order =
      (lexeme.integer_digits > 0 ? lexeme.integer_digits - 1 : -(lexeme.fraction_zeros + 1)) +
      lexeme.exponent;
  return order < 0;
}

// A member's key, then its colon: the role of its value follows from the
// key in the record's object and in its payload.
inline bool LineWalk::key() {
  if (p_ == end_ || *p_ != '"') return false;
  RawString raw;
  if (!string(raw)) return false;
  role_ = Role::kNone;
  const bool root = depth_ == 1;
  if (root || (depth_ == 2 && payload_open_)) {
    const std::string_view name = decode(raw);
    if (root) {
      role_ = is_named(name, "subagent")  ? Role::kSubagent
              : is_named(name, "payload") ? Role::kPayload
                                          : Role::kNone;
    } else {
      role_ = is_named(name, "type")        ? Role::kType
              : is_named(name, "text")      ? Role::kText
              : is_named(name, "finalText") ? Role::kFinalText
                                            : Role::kNone;
    }
  }
  skip_whitespace();
  if (p_ == end_ || *p_ != ':') return false;
  ++p_;
  skip_whitespace();
  return true;
}

std::string_view LineWalk::decode(const RawString& raw) {
  if (!raw.escapes) return raw.content;
  decoded_.clear();
  const Byte* at = reinterpret_cast<const Byte*>(raw.content.data());
  const Byte* const stop = at + raw.content.size();
  while (at != stop) {
    if (*at != '\\') {
      decoded_.push_back(static_cast<char>(*at++));
      continue;
    }
    (void)json::detail::lex_escape(at, stop,
                                   [&](Byte b) { decoded_.push_back(static_cast<char>(b)); });
  }
  return decoded_;
}

void LineWalk::note_type(const RawString& type) {
  const std::string_view tag = decode(type);
  typed_ = true;
  searchable_ = is_named(tag, "user_message") || is_named(tag, "assistant_text") ? Role::kText
                : is_named(tag, "turn_completed")                                ? Role::kFinalText
                                                                                 : Role::kNone;
}

void LineWalk::note(Role role, json::Kind kind) {
  if (role == Role::kNone) return;
  Member& member = members_[static_cast<std::size_t>(role)];
  if (member.count++ == 0) member.kind = kind;
}

// The members the session's event writer puts first in every record, in
// its order and without white space, read as fixed text with the values
// between them: the walk then goes on at the payload, as it would have got
// there member by member. Any other start leaves it where it began.
inline LineWalk::Resume LineWalk::writer_header() {
  const bool read =
      literal("{\"id\":") && p_ != end_ && *p_ == '"' && skip_string() &&
      literal(",\"sessionId\":") && p_ != end_ && *p_ == '"' && skip_string() &&
      literal(",\"harness\":") && p_ != end_ && *p_ == '"' && skip_string() &&
      literal(",\"seq\":") && p_ != end_ && *p_ >= '0' && *p_ <= '9' && number() &&
      literal(",\"ts\":") && p_ != end_ && *p_ == '"' && skip_string() && literal(",\"turnId\":") &&
      (literal("null") || (p_ != end_ && *p_ == '"' && skip_string())) &&
      literal(",\"subagent\":null") && literal(",\"payload\":") && p_ != end_ && *p_ == '{';
  if (!read) {
    p_ = begin_;
    return Resume::kAtStart;
  }
  // In the record's object, its subagent null, the payload's value next.
  root_ = json::Kind::kObject;
  object_[0] = true;
  depth_ = 1;
  note(Role::kSubagent, json::Kind::kNull);
  role_ = Role::kPayload;
  // The payload's type, which the writer puts first.
  const Byte* const payload = p_;
  Member& type = members_[static_cast<std::size_t>(Role::kType)];
  if (!(literal("{\"type\":") && p_ != end_ && *p_ == '"' && string(type.string))) {
    p_ = payload;
    return Resume::kAtPayload;
  }
  note(Role::kPayload, json::Kind::kObject);
  object_[1] = true;
  depth_ = 2;
  payload_open_ = true;
  note(Role::kType, json::Kind::kString);
  note_type(type.string);
  role_ = Role::kNone;
  return Resume::kAfterType;
}

// A scalar value, told by its first byte.
inline bool LineWalk::scalar(Role role, bool first, json::Kind& kind) {
  const Byte c = *p_;
  if (c == '"') {
    kind = json::Kind::kString;
    const bool text_role = role == Role::kText || role == Role::kFinalText;
    if (!first) return skip_string();
    std::string* lowered = nullptr;
    if (lower_ && text_role && (!typed_ || role == searchable_))
      lowered = &scratch_space_.lowered[role == Role::kText ? 0 : 1];
    return string(members_[static_cast<std::size_t>(role)].string, lowered);
  }
  if (c == 't' || c == 'f') {
    kind = json::Kind::kBoolean;
    return c == 't' ? literal("true") : literal("false");
  }
  if (c == 'n') {
    kind = json::Kind::kNull;
    return literal("null");
  }
  kind = json::Kind::kNumber;
  return (c == '-' || (c >= '0' && c <= '9')) && number();
}

// Whether the `size` bytes at `at` (before `end`) are those of `literal`,
// which is followed by at least 16 readable bytes.
[[gnu::always_inline]] inline bool same_bytes(const Byte* at, const Byte* end, const char* literal,
                                              std::size_t size) {
  if (static_cast<std::size_t>(end - at) < size) return false;
  // Most are a key and its colon: told from two words at each end.
  if (size >= 8 && size <= 16)
    return ends_agree<std::uint64_t>(reinterpret_cast<const char*>(at), literal, size);
#if defined(__SSE2__)
  if (end - at >= 16) {
    const auto differing = [](const void* a, const void* b) {
      const __m128i x = _mm_loadu_si128(static_cast<const __m128i*>(a));
      const __m128i y = _mm_loadu_si128(static_cast<const __m128i*>(b));
      return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) ^ 0xFFFFu;
    };
    // Sixteen at a time; the last ones as the 16 that end them, some seen
    // already, or, for fewer than 16, as the first bits of 16.
    if (size < 16) return (differing(at, literal) & ((1u << size) - 1)) == 0;
    for (std::size_t k = 0; k + 16 <= size; k += 16) {
      if (differing(at + k, literal + k) != 0) return false;
    }
    return differing(at + size - 16, literal + size - 16) == 0;
  }
#endif
  return std::memcmp(at, literal, size) == 0;
}

// How many bytes from `at` (before `end`) are those of `known` (of `size`
// bytes, followed by at least 16 readable ones), 16 compared at a time.
std::size_t same_for(const Byte* at, const Byte* end, const char* known, std::size_t size) {
  const std::size_t most = std::min(size, static_cast<std::size_t>(end - at));
  std::size_t k = 0;
#if defined(__SSE2__)
  for (; k < most && end - (at + k) >= 16; k += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + k));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(known + k));
    const auto differing = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) ^ 0xFFFFu;
    if (differing != 0)
      return std::min(most, k + static_cast<std::size_t>(std::countr_zero(differing)));
  }
#endif
  while (k < most && at[k] == static_cast<Byte>(known[k])) ++k;
  return std::min(k, most);
}

bool LineWalk::follow(Skeleton& skeleton) {
  const char* const bytes = skeleton.bytes.data();
  const std::size_t count = skeleton.slots.size();
  std::size_t at = 0;  // in the skeleton's bytes, where `p_` stands in the line's
  for (std::size_t next = 0;;) {
    // The scalars that lie, with the byte after them, in the bytes that
    // are the skeleton's are its own; a member's value is read all the
    // same, and so is one that was not the skeleton's before.
    std::size_t same = at;
    if (next == count || at == 0 || !skeleton.slots[next].varies) {
      same += same_for(p_, end_, bytes + at, skeleton.size - at);
      while (next < count && skeleton.slots[next].role == Role::kNone &&
             skeleton.slots[next].value_end < same)
        ++next;
    }
    if (next == count) {
      if (same < skeleton.size) return false;
      p_ += skeleton.size - at;
      break;
    }
    Skeleton::Slot& slot = skeleton.slots[next++];
    if (same < slot.value_start) return false;
    if (slot.value_end >= same) slot.varies = true;
    p_ += slot.value_start - at;
    if (p_ == end_) return false;
    json::Kind kind = json::Kind::kNull;
    if (!scalar(slot.role, slot.first, kind)) return false;
    if (slot.role != Role::kNone && kind != slot.kind) return false;
    // The bytes up to the next scalar, or to the end.
    at = next < count ? skeleton.slots[next].value_start : skeleton.size;
    if (!same_bytes(p_, end_, bytes + slot.value_end, at - slot.value_end)) return false;
    p_ += at - slot.value_end;
  }
  skip_whitespace();
  if (p_ != end_ && *p_ != '\n') return false;
  whole_ = true;
  if (p_ != end_) ++p_;
  for (std::size_t k = 0; k < members_.size(); ++k) {
    members_[k].count = skeleton.members[k].first;
    members_[k].kind = skeleton.members[k].second;
  }
  return true;
}

void LineWalk::restart() {
  p_ = begin_;
  whole_ = false;
  depth_ = 0;
  payload_open_ = false;
  root_ = json::Kind::kNull;
  root_elements_ = 0;
  role_ = Role::kNone;
  for (Member& member : members_) {
    member.count = 0;
    member.kind = json::Kind::kNull;
  }
  searchable_ = Role::kNone;
  typed_ = false;
}

void LineWalk::follow_or_learn() {
  const std::string_view type = members_[static_cast<std::size_t>(Role::kType)].string.content;
  if (type.empty() || type.size() > kLongestType) return;
  Skeleton* skeleton = nullptr;
  for (Skeleton& known : scratch_space_.skeletons) {
    if (same_text(known.type, type)) {
      skeleton = &known;
      break;
    }
  }
  if (skeleton != nullptr && skeleton->resting > 0) {
    --skeleton->resting;
    return;
  }
  if (skeleton != nullptr && skeleton->ready) {
    if (follow(*skeleton)) {
      skeleton->misses = 0;
      return;
    }
    restart();
    (void)writer_header();
    // A type whose records keep changing their shape is walked without
    // one for a while.
    constexpr unsigned kMissesBeforeRest = 4;
    constexpr unsigned kRest = 64;
    if (++skeleton->misses >= kMissesBeforeRest) {
      skeleton->misses = 0;
      skeleton->resting = kRest;
      skeleton->ready = false;
      return;
    }
  }
  if (skeleton == nullptr) {
    skeleton = &scratch_space_.skeletons[scratch_space_.next_skeleton];
    scratch_space_.next_skeleton = (scratch_space_.next_skeleton + 1) % kSkeletons;
    skeleton->type.assign(type);
    skeleton->misses = 0;
    skeleton->resting = 0;
  }
  skeleton->ready = false;
  skeleton->slots.clear();
  learning_ = skeleton;
  shape_from_ = p_;
}

bool LineWalk::readable(const RawString*& text) {
  const Resume resume = writer_header();
  if (resume == Resume::kAtStart) skip_whitespace();
  if (resume == Resume::kAfterType) {
    follow_or_learn();
    if (whole_) return record(text);
  }
  // A value is read first unless the payload's type was.
  for (bool value_read = resume == Resume::kAfterType;; value_read = false) {
    if (!value_read) {
      if (p_ == end_) return false;
      const Role role = role_;
      role_ = Role::kNone;
      const Byte c = *p_;
      if (c == '{' || c == '[') {
        // Deeper than the parser goes: left to it.
        if (depth_ >= json::kMaxDepth) return false;
        const json::Kind kind = c == '{' ? json::Kind::kObject : json::Kind::kArray;
        if (depth_ == 0) root_ = kind;
        note(role, kind);
        object_[depth_++] = c == '{';
        if (depth_ == 2) payload_open_ = role == Role::kPayload && c == '{';
        ++p_;
        skip_whitespace();
        if (p_ == end_) return false;
        if (*p_ != (c == '{' ? '}' : ']')) {
          if (c == '{') {
            if (!key()) return false;
          } else {
            role_ = element_role();
          }
          continue;
        }
        ++p_;
        --depth_;
      } else {
        const auto value_start = static_cast<std::size_t>(p_ - shape_from_);
        if (learning_ && (value_start >= kLongestShape || learning_->slots.size() >= kMostSlots))
          learning_ = nullptr;
        Member& member = members_[static_cast<std::size_t>(role)];
        const bool first = role != Role::kNone && member.count == 0;
        json::Kind kind = json::Kind::kNull;
        if (!scalar(role, first, kind)) return false;
        note(role, kind);
        if (kind == json::Kind::kString && role == Role::kType && first) note_type(member.string);
        if (depth_ == 0) root_ = kind;
        if (learning_) {
          learning_->slots.push_back({static_cast<std::uint16_t>(value_start),
                                      static_cast<std::uint16_t>(p_ - shape_from_), role, kind,
                                      first, false});
        }
      }
    }
    // After a value: the containers it closes, then the next value.
    for (;;) {
      skip_whitespace();
      if (depth_ == 0) {
        if (p_ != end_ && *p_ != '\n') return false;
        const Byte* const shape_end = p_;
        if (learning_ && shape_end - shape_from_ >= static_cast<std::ptrdiff_t>(kLongestShape))
          learning_ = nullptr;
        whole_ = true;
        if (p_ != end_) ++p_;
        const bool readable = record(text);
        if (learning_ && readable) {
          // Readable: its shape is kept for the next records of its type.
          learning_->size = static_cast<std::size_t>(shape_end - shape_from_);
          learning_->bytes.assign(reinterpret_cast<const char*>(shape_from_), learning_->size);
          learning_->bytes.append(kPadding, '\0');
          for (std::size_t k = 0; k < members_.size(); ++k)
            learning_->members[k] = {members_[k].count, members_[k].kind};
          learning_->ready = true;
        }
        return readable;
      }
      if (p_ == end_) return false;
      const bool object = object_[depth_ - 1];
      if (*p_ == ',') {
        ++p_;
        skip_whitespace();
        if (object) {
          if (!key()) return false;
        } else {
          role_ = element_role();
        }
        break;
      }
      if (*p_ != (object ? '}' : ']')) return false;
      ++p_;
      --depth_;
    }
  }
}

std::size_t LineWalk::line_length() const {
  if (whole_) return static_cast<std::size_t>(p_ - begin_);
  // Walked only in part: no line feed lies before where it stopped.
  const void* feed = std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_));
  return feed == nullptr ? static_cast<std::size_t>(end_ - begin_)
                         : static_cast<std::size_t>(static_cast<const Byte*>(feed) - begin_) + 1;
}

// The parsed value as the scan reads a record from it.
bool LineWalk::record(const RawString*& text) {
  const auto member = [&](Role role) -> const Member& {
    return members_[static_cast<std::size_t>(role)];
  };
  const Member& subagent = member(Role::kSubagent);
  const Member& payload = member(Role::kPayload);
  if (root_ == json::Kind::kObject) {
    if (subagent.count > 1 || payload.count != 1) return false;
  } else if (root_ != json::Kind::kArray || root_elements_ != 2) {
    return false;
  }
  if (payload.kind != json::Kind::kObject) return false;
  const Member& type = member(Role::kType);
  if (type.count != 1 || type.kind != json::Kind::kString) return false;
  // The one "type" string, as `note_type` read it.
  const bool message = searchable_ == Role::kText;
  if (!message && searchable_ != Role::kFinalText) return true;
  const Member& field = member(message ? Role::kText : Role::kFinalText);
  if (field.count > 1) return false;
  if (message && (field.count == 0 || field.kind != json::Kind::kString)) return false;
  if (field.count == 1 && field.kind != json::Kind::kString && field.kind != json::Kind::kNull)
    return false;
  const bool main_agent = subagent.count == 0 || subagent.kind == json::Kind::kNull;
  if (main_agent && field.count == 1 && field.kind == json::Kind::kString) text = &field.string;
  return true;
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

// One bit for each ASCII letter, either case, and digit; none for the rest.
std::uint64_t letter_bit(unsigned char c) {
  const auto folded = static_cast<unsigned char>(c | 0x20);
  if (folded >= 'a' && folded <= 'z') return std::uint64_t{1} << (folded - 'a');
  if (c >= '0' && c <= '9') return std::uint64_t{1} << (26 + c - '0');
  return 0;
}

// The bytes a run of a text's letters and digits is read over, by the bit
// of each letter and digit and `kBeyondAscii` for every byte from 0x80 on
// (a character beyond ASCII may be a letter): each token of the lowered
// text lies within one run, which holds at least as many bytes as the
// token has characters.
constexpr std::uint64_t kBeyondAscii = std::uint64_t{1} << 63;
const auto kRunBits = [] {
  std::array<std::uint64_t, 256> bits{};
  for (int c = 0; c < 256; ++c)
    bits[c] = c >= 0x80 ? kBeyondAscii : letter_bit(static_cast<unsigned char>(c));
  return bits;
}();

// The next filter's own number.
std::atomic<std::uint64_t> next_filter_id{1};

}  // namespace

// The word whose runs are looked for: one of ASCII letters and digits
// alone, whose match lies in one token, and of those the one with the
// rarest letters to look for. A token that matches it lacks at most one of
// its letters (one edit apart), so it holds one of two letters it has, or
// a letter it has twice, whichever is met less often; "i" and "k", which
// characters beyond ASCII lower-case to, are never looked for.
ChatLineFilter::Runs ChatLineFilter::runs_of(const std::vector<std::string>& words) {
  Runs best;
  std::size_t best_cost = 0;
  for (const std::string& word : words) {
    if (word.empty() || !std::ranges::all_of(word, [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        }))
      continue;
    const bool edits = word.size() >= 4;
    Runs runs;
    runs.shortest = edits ? word.size() - 1 : word.size();
    runs.absent_allowed = edits ? 1 : 0;
    for (char c : word) runs.letters |= letter_bit(static_cast<unsigned char>(c));
    for (char c : kRarestFirst) {
      if (c == 'i' || c == 'k') continue;
      const auto count = static_cast<std::size_t>(std::ranges::count(word, c));
      if (count == 0) continue;
      if (runs.first == 0) {
        runs.first = c;
        if (count >= 2 || !edits) runs.second = c;
        if (runs.second != 0) break;
        continue;
      }
      runs.second = c;
      break;
    }
    if (runs.second == 0) continue;
    if (runs.second != runs.first) {
      // A letter the word has twice, alone, when it is met less often than
      // the two.
      const std::size_t pair = kRarestFirst.find(runs.first) + kRarestFirst.find(runs.second);
      for (char c : kRarestFirst) {
        if (kRarestFirst.find(c) >= pair) break;
        if (c == 'i' || c == 'k' || std::ranges::count(word, c) < 2) continue;
        runs.first = runs.second = c;
        break;
      }
    }
    runs.word = word;
    for (char c : kRarestFirst) {
      if (c == 'i' || c == 'k' || c == runs.first || c == runs.second ||
          std::ranges::find(word, c) == word.end())
        continue;
      if (runs.also_first == 0) {
        runs.also_first = c;
        if (!edits) break;
        continue;
      }
      runs.also_second = c;
      break;
    }
    if (!edits) runs.also_second = runs.also_first;
    if (runs.also_second == 0) runs.also_first = 0;
    // By the ranks of the letters looked for: one letter alone is met less
    // often than it and another.
    const std::size_t cost = kRarestFirst.find(runs.first) +
                             (runs.second == runs.first ? 0 : kRarestFirst.find(runs.second));
    if (best.first == 0 || cost < best_cost ||
        (cost == best_cost && runs.shortest > best.shortest)) {
      best = runs;
      best_cost = cost;
    }
  }
  return best;
}

namespace {

// The bytes of a block of 64 that, with the ASCII case bit set, are `a` or `b`.
std::uint64_t folded_in_block(const char* bytes, char a, char b) {
  std::uint64_t out = 0;
#if defined(__SSE2__)
  const __m128i bit = _mm_set1_epi8(0x20);
  const __m128i want_a = _mm_set1_epi8(a);
  const __m128i want_b = _mm_set1_epi8(b);
  for (int k = 0; k < 4; ++k) {
    const __m128i folded =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * k)), bit);
    const auto found = static_cast<std::uint16_t>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(folded, want_a), _mm_cmpeq_epi8(folded, want_b))));
    out |= std::uint64_t{found} << (16 * k);
  }
#else
  for (int i = 0; i < 64; ++i) {
    const char folded = static_cast<char>(bytes[i] | 0x20);
    if (folded == a || folded == b) out |= std::uint64_t{1} << i;
  }
#endif
  return out;
}

}  // namespace

// The longest run judged as a token; a longer one is taken as a match.
constexpr std::size_t kLongestRunJudged = 256;

// Blocks of a text classified at once for its runs: most texts whole.
constexpr std::size_t kRunBlocksAhead = 16;

bool ChatLineFilter::runs_may_match(const void* context, std::string_view content,
                                    std::size_t readable) {
  const Runs& runs = *static_cast<const Runs*>(context);
  const auto* const data = reinterpret_cast<const unsigned char*>(content.data());
  const std::size_t size = content.size();
  std::size_t judged_until = 0;
  // Whether the run of the letter looked for at bit `bit` of the block at
  // `base` (`run`: the block's bytes in runs) is long enough and lacks few
  // enough of the word's letters. Only a run the block's edge cuts is
  // followed byte by byte.
  const auto may_match_at = [&](std::size_t base, unsigned bit, std::uint64_t run,
                                std::uint64_t also) {
    if (base + bit < judged_until) return false;
    const std::uint64_t before = ~run & ((std::uint64_t{1} << bit) - 1);
    const std::uint64_t after = ~run & ~((std::uint64_t{2} << bit) - 1);
    const auto first_bit = static_cast<unsigned>(before != 0 ? 64 - std::countl_zero(before) : 0);
    const auto end_bit = static_cast<unsigned>(after != 0 ? std::countr_zero(after) : 64);
    std::size_t start = base + first_bit;
    std::size_t end = std::min(size, base + end_bit);
    // A run within the block that holds neither of the other two letters
    // lacks too many of the word's.
    if (before != 0 && after != 0 &&
        (also & ((std::uint64_t{1} << end_bit) - 1) & ~((std::uint64_t{1} << first_bit) - 1)) ==
            0) {
      judged_until = end;
      return false;
    }
    if (before == 0) {
      while (start > 0 && kRunBits[data[start - 1]] != 0) --start;
    }
    if (after == 0) {
      while (end < size && kRunBits[data[end]] != 0) ++end;
    }
    judged_until = end;
    if (end - start < runs.shortest) return false;
    std::uint64_t held = 0;
    for (std::size_t i = start; i < end; ++i) held |= kRunBits[data[i]];
    // U+0130 and U+212A lower-case to "i" (with a dot above) and "k".
    if ((held & kBeyondAscii) != 0) held |= letter_bit('i') | letter_bit('k');
    const std::uint64_t lacking = runs.letters & ~held;
    if (lacking != 0 && (runs.absent_allowed == 0 || (lacking & (lacking - 1)) != 0)) return false;
    // A run of ASCII alone that no backslash comes before (the letter of an
    // escape such as "\n" would join it) is the token the search reads
    // there, lowered as it lowers it: judged as the search judges it.
    if ((held & kBeyondAscii) != 0 || (start > 0 && data[start - 1] == '\\') ||
        end - start > kLongestRunJudged)
      return true;
    std::array<char, kLongestRunJudged> token;
    for (std::size_t i = start; i < end; ++i)
      token[i - start] = lower_ascii(static_cast<char>(data[i]));
    return token_scores(std::string_view(token.data(), end - start), runs.word);
  };
  // 64 bytes at a time: the letters looked for that lie in runs long
  // enough (or in a run the block's edge cuts). A "\u" escape, which may
  // spell any letter and join runs, is taken as a match.
  const std::size_t window = std::min<std::size_t>(runs.shortest, 16);
  // The spans that make up `window`: doubled from one while they fit, then
  // what is left; a span of 0 changes nothing, so every block takes all
  // five without a loop.
  std::array<std::size_t, 5> spans{};
  {
    std::size_t span = 1;
    std::size_t k = 0;
    for (; span * 2 <= window; span *= 2) spans[k++] = span;
    if (span < window) spans[k] = window - span;
  }
  const BlockCode code = best_block_code();
  std::array<RunBlock, kRunBlocksAhead> blocks;
  std::size_t classified = 0;
  std::size_t next = 0;
  for (std::size_t base = 0; base < size; base += 64) {
    // Classified in place while 64 bytes can be read, several blocks at a
    // time; the bytes past the content are left out of the masks.
    if (next == classified) {
      next = 0;
      if (base + 64 <= readable) {
        classified = std::min({kRunBlocksAhead, (readable - base) / 64, (size - base + 63) / 64});
        classify_runs(code, content.data() + base, classified, runs.first, runs.second,
                      blocks.data());
      } else {
        std::array<char, 64> padded;
        classify_runs(code, block_of(content, base, padded), 1, runs.first, runs.second,
                      blocks.data());
        classified = 1;
      }
    }
    const RunBlock& block = blocks[next++];
    const std::uint64_t within =
        size - base >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (size - base)) - 1;
    std::uint64_t hits = block.hits;
    std::uint64_t run = block.run;
    std::uint64_t backslashes = block.backslashes;
    hits &= within;
    run &= within;
    backslashes &= within;
    for (; backslashes != 0; backslashes &= backslashes - 1) {
      const std::size_t at = base + static_cast<std::size_t>(std::countr_zero(backslashes));
      if (at + 1 < size && data[at + 1] == 'u') return true;
    }
    // Only a letter looked for that lies in a run can start a match.
    hits &= run;
    if (hits == 0) continue;
    // The places that `window` bytes of a run in a row follow (to the
    // block's end, which may cut a run), the spans doubled; then spread
    // over those bytes: the runs at least that long.
    const auto to_edge = [](std::uint64_t bits, std::size_t k) {
      return bits >> k | ~(~std::uint64_t{0} >> k);
    };
    std::uint64_t starts = run;
    for (std::size_t span : spans) starts &= to_edge(starts, span);
    std::uint64_t long_runs = starts;
    for (std::size_t span : spans) long_runs |= long_runs << span;
    long_runs &= run;
    long_runs |= run & ~(run + 1);  // the run the block starts with
    hits &= long_runs;
    if (hits == 0) continue;
    // The block's bytes that are one of the other two letters, either case.
    std::uint64_t also = ~std::uint64_t{0};
    if (runs.also_first != 0) {
      std::array<char, 64> padded;
      const char* const bytes =
          base + 64 <= readable ? content.data() + base : block_of(content, base, padded);
      also = folded_in_block(bytes, runs.also_first, runs.also_second);
    }
    for (; hits != 0; hits &= hits - 1) {
      if (may_match_at(base, static_cast<unsigned>(std::countr_zero(hits)), run, also)) return true;
    }
  }
  return false;
}

ChatLineFilter::ChatLineFilter(const std::vector<std::string>& words, ExactTest exact,
                               bool by_tokens)
    : id_(next_filter_id++), given_(words), exact_(std::move(exact)) {
  if (by_tokens && exact_) runs_ = runs_of(words);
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

std::pair<bool, std::size_t> ChatLineFilter::judge_first_line(std::string_view text,
                                                              bool texts_ruled_out) const {
  const RawString* searchable = nullptr;
  thread_local LineWalk::Space space;
  // Texts already ruled out are neither lowered nor tried.
  LineWalk walk(text, space, exact_ && !texts_ruled_out,
                runs_.first != 0 ? &runs_may_match : nullptr, &runs_, id_);
  const bool readable = walk.readable(searchable);
  const std::size_t end = walk.line_length();
  // A line the parser might refuse is left to it, so that it counts as
  // skipped exactly when it is.
  if (!readable) return {true, end};
  if (!searchable || texts_ruled_out || searchable->ruled_out) return {false, end};
  // The search's own test where the text can be told here: it answers
  // exactly, in about the time the letters take to look for.
  TextForm form = TextForm::kUnchecked;
  if (searchable->lowered && searchable->high &&
      lowered_form(searchable->content, *searchable->lowered, *searchable->high, form))
    return {exact_(*searchable->lowered, form), end};
  return {may_match_text(searchable->content, searchable->escapes), end};
}

bool ChatLineFilter::may_match_line(std::string_view line) const {
  return judge_first_line(line, false).first;
}

std::size_t ChatLineFilter::lines_ruled_out(std::string_view lines, bool texts_ruled_out) const {
  std::size_t start = 0;
  while (start < lines.size()) {
    const auto [possible, length] = judge_first_line(lines.substr(start), texts_ruled_out);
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
