/*
 * Reads one line of JSON in a single forward pass and keeps only what decides whether the line
 * needs a full read. parse_pi_line walks the outer members with a Scanner, read_member and
 * read_message note their findings in a Line, and is_skippable judges that Line once the whole
 * text has proved valid. They share the scanner's one cursor, which is not moved back: a failed
 * read returns false up to parse_pi_line, which gives up the line.
 */
#include "harness/pi/wire_summary.h"

#include <cstddef>
#include <utility>

#include "base/json_lexer.h"
#include "base/json_reader.h"

namespace quorvel::pi {
namespace {

using Byte = json::detail::Byte;

// A validating JSON scanner that builds nothing but the few texts the
// summary keeps. It accepts the language of the strict reader.
class Scanner {
 public:
  // Keeps pointers into `text` without copying it, so the text has to outlive the scanner and the
  // views that string() hands out.
  explicit Scanner(std::string_view text)
      : p_(reinterpret_cast<const Byte*>(text.data())), end_(p_ + text.size()) {}

  void skip_whitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool at_end() const { return p_ == end_; }
  bool peek(Byte c) const { return p_ != end_ && *p_ == c; }
  bool take(Byte c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }

  // A string at the cursor. `view` is the text itself when it holds no
  // escape, else the decoded form in `scratch`.
  bool string(std::string_view& view, std::string& scratch) {
    if (!take('"')) return false;
    const Byte* start = p_;
    bool escaped = false;
    for (;;) {
      if (p_ == end_) return false;
      const Byte c = *p_;
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        // The first escape ends the reading in place: the text so far is copied to `scratch`,
        // replacing what an earlier string left there, and later characters are appended. `ab\tc`
        // puts in "ab", then the tab, then "c".
        if (!escaped) {
          scratch.assign(reinterpret_cast<const char*>(start), p_ - start);
          escaped = true;
        }
        if (!escape(scratch)) return false;
        continue;
      }
      std::size_t length = 1;
      if (c >= 0x80) {
        length = utf8_sequence();
        if (length == 0) return false;
      }
      if (escaped) scratch.append(reinterpret_cast<const char*>(p_), length);
      p_ += length;
    }
    // Taken before the closing quote is passed, so the quote is not part of the view. A view into
    // `scratch` holds only until that buffer is used again.
    view = escaped ? std::string_view(scratch)
                   : std::string_view(reinterpret_cast<const char*>(start), p_ - start);
    ++p_;
    return true;
  }

  bool skip_string() {
    std::string_view view;
    return string(view, scratch_);
  }

  // A number; `unsigned_value` is set when it is a plain non-negative
  // integer that fits 64 bits.
  bool number(std::optional<std::uint64_t>& unsigned_value) {
    unsigned_value.reset();
    if (p_ == end_) return false;
    json::detail::NumberLexeme lexeme;
    if (json::detail::lex_number(p_, end_, lexeme) != json::detail::LexFault::kNone) return false;
    // -1, 1.5 and 18446744073709551616 (one above the 64-bit limit) are valid numbers: they return
    // true and leave the value unset.
    if (!lexeme.is_float && !lexeme.negative && !lexeme.overflow) unsigned_value = lexeme.magnitude;
    return true;
  }

  // Does not look at what follows the word: `nullx` passes here and fails at the caller, which
  // then wants a comma or a closing bracket.
  bool literal(std::string_view word) {
    for (const char c : word) {
      if (!take(static_cast<Byte>(c))) return false;
    }
    return true;
  }

  bool null_ahead() const { return peek('n'); }
  bool digit_ahead() const { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; }

  // One whole value inside `depth` open containers, iteratively.
  bool skip_value(std::size_t depth) {
    // Holds the opening byte of each unclosed container, in place of recursion, so deep input
    // cannot use up the call stack. A push happens only while depth + top is below kMaxDepth,
    // which keeps `top` within the array.
    Byte stack[json::kMaxDepth + 1];
    std::size_t top = 0;
    std::optional<std::uint64_t> ignored;
  value:
    skip_whitespace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        // `depth` counts the containers the caller has open, 1 in the line's object and 2 in its
        // message, so the limit holds for the whole line.
        if (depth + top >= json::kMaxDepth) return false;
        ++p_;
        skip_whitespace();
        // An empty container is closed here without a push. After a comma the code goes to
        // `member` or `value` instead, so `{"a":1,}` and `[1,]` are refused.
        if (take('}')) goto after_value;
        stack[top++] = '{';
        goto member;
      case '[':
        if (depth + top >= json::kMaxDepth) return false;
        ++p_;
        skip_whitespace();
        if (take(']')) goto after_value;
        stack[top++] = '[';
        goto value;
      case '"':
        if (!skip_string()) return false;
        goto after_value;
      case 't':
        if (!literal("true")) return false;
        goto after_value;
      case 'f':
        if (!literal("false")) return false;
        goto after_value;
      case 'n':
        if (!literal("null")) return false;
        goto after_value;
      default:
        if (!number(ignored)) return false;
        goto after_value;
    }
  member:
    skip_whitespace();
    if (!skip_string()) return false;
    skip_whitespace();
    if (!take(':')) return false;
    goto value;
  after_value:
    if (top == 0) return true;
    skip_whitespace();
    if (take(',')) {
      if (stack[top - 1] == '{') goto member;
      goto value;
    }
    if (take(stack[top - 1] == '{' ? '}' : ']')) {
      // A closed container is itself a finished value of the one around it. In `[1,[2]]` the first
      // `]` lowers `top` from 2 to 1, the second to 0, and the value is complete.
      --top;
      goto after_value;
    }
    return false;
  }

 private:
  // At a backslash: appends the decoded character.
  bool escape(std::string& out) {
    return json::detail::lex_escape(p_, end_, [&out](Byte decoded) {
             out.push_back(static_cast<char>(decoded));
           }) == json::detail::LexFault::kNone;
  }

  std::size_t utf8_sequence() const { return json::detail::utf8_sequence(p_, end_); }

  const Byte* p_;
  const Byte* end_;
  std::string scratch_;
};

// Marks keys already met, because Line cannot tell a null from a missing key:
// `{"type":null,"type":"x"}` has to be refused although the first `type` stored nothing.
struct Seen {
  bool type = false, tool_call_id = false, tool_name = false, message = false, sent_by = false,
       entry_id = false;
};

struct Line {
  std::optional<std::string> type;
  bool has_tool_call_id = false;
  std::optional<std::string> tool_name;
  bool has_message = false;
  std::optional<std::string> role;
  bool message_has_tool_call_id = false;
  bool has_sent_by = false;
  std::optional<std::uint64_t> entry_id;
};

// A string or null; `out` is set for a string.
bool text_or_null(Scanner& scanner, std::optional<std::string>& out, std::string& scratch) {
  if (scanner.null_ahead()) return scanner.literal("null");
  std::string_view view;
  if (!scanner.string(view, scratch)) return false;
  out.emplace(view);
  return true;
}

// Expects the cursor on the opening brace, which read_member has checked.
bool read_message(Scanner& scanner, Line& line, std::string& scratch) {
  line.has_message = true;
  scanner.take('{');
  scanner.skip_whitespace();
  if (scanner.take('}')) return true;
  bool seen_role = false, seen_tool_call_id = false, seen_is_error = false;
  for (;;) {
    scanner.skip_whitespace();
    std::string_view key;
    if (!scanner.string(key, scratch)) return false;
    scanner.skip_whitespace();
    if (!scanner.take(':')) return false;
    scanner.skip_whitespace();
    // `key` may point into `scratch`, so it is compared before the value is read and not used
    // afterwards.
    if (key == "role") {
      if (seen_role) return false;
      seen_role = true;
      std::string_view role;
      if (!scanner.string(role, scratch)) return false;
      line.role.emplace(role);
    } else if (key == "toolCallId") {
      // Null is refused here, unlike for the line's own `toolCallId`, since string() requires a
      // quote.
      if (seen_tool_call_id) return false;
      seen_tool_call_id = true;
      std::string_view id;
      if (!scanner.string(id, scratch)) return false;
      line.message_has_tool_call_id = true;
    } else if (key == "isError") {
      if (seen_is_error) return false;
      seen_is_error = true;
      if (!(scanner.peek('t') ? scanner.literal("true") : scanner.literal("false"))) return false;
    } else if (!scanner.skip_value(2)) {
      return false;
    }
    scanner.skip_whitespace();
    if (scanner.take(',')) continue;
    return scanner.take('}');
  }
}

bool read_member(Scanner& scanner, std::string_view key, Line& line, Seen& seen,
                 std::string& scratch) {
  // True only on the first call for a flag. It is tested before the value is read, so a repeated
  // key fails before it can overwrite a stored value.
  const auto once = [](bool& flag) { return !std::exchange(flag, true); };
  if (key == "type") {
    return once(seen.type) && text_or_null(scanner, line.type, scratch);
  }
  if (key == "toolCallId") {
    std::optional<std::string> id;
    if (!once(seen.tool_call_id) || !text_or_null(scanner, id, scratch)) return false;
    line.has_tool_call_id = id.has_value();
    return true;
  }
  if (key == "toolName") {
    return once(seen.tool_name) && text_or_null(scanner, line.tool_name, scratch);
  }
  if (key == "message") {
    if (!once(seen.message)) return false;
    if (scanner.null_ahead()) return scanner.literal("null");
    if (scanner.peek('{')) return read_message(scanner, line, scratch);
    // A message that is not an object still counts as one but has no role, so is_skippable will
    // not take it for a non-assistant message.
    line.has_message = true;
    return scanner.skip_value(1);
  }
  if (key == "sentBy") {
    if (!once(seen.sent_by)) return false;
    if (scanner.null_ahead()) return scanner.literal("null");
    line.has_sent_by = true;
    return scanner.skip_value(1);
  }
  if (key == "entryId") {
    if (!once(seen.entry_id)) return false;
    if (scanner.peek('-') || scanner.digit_ahead()) return scanner.number(line.entry_id);
    return scanner.skip_value(1);
  }
  return scanner.skip_value(1);
}

// Answers false whenever a needed fact is missing, so an unfamiliar line is left for a full read.
bool is_skippable(const Line& line) {
  if (!line.type) return false;
  const std::string_view type = *line.type;
  if (type == "turn_end" || type == "agent_end") return true;
  // `user` gives true and `assistant` false; `toolResult` gives true only when the message carries
  // its `toolCallId`. Without a role the answer is false.
  const bool not_assistant = line.has_message && line.role && *line.role != "assistant" &&
                             !(*line.role == "toolResult" && !line.message_has_tool_call_id);
  if (type == "message_start") return not_assistant;
  if (type == "message_end") return not_assistant && !line.has_sent_by;
  if (type == "tool_execution_update") {
    return line.has_tool_call_id && line.tool_name && *line.tool_name != "workflow" &&
           *line.tool_name != "agent";
  }
  return false;
}

}  // namespace

std::optional<WireSummary> parse_pi_line(std::string_view text) {
  Scanner scanner(text);
  scanner.skip_whitespace();
  if (!scanner.take('{')) return std::nullopt;
  Line line;
  Seen seen;
  std::string scratch;
  scanner.skip_whitespace();
  if (!scanner.take('}')) {
    for (;;) {
      scanner.skip_whitespace();
      std::string_view key;
      if (!scanner.string(key, scratch)) return std::nullopt;
      // The key may live in `scratch`, which the value's read reuses.
      std::string key_copy;
      if (key.data() == scratch.data()) {
        key_copy.assign(key);
        key = key_copy;
      }
      scanner.skip_whitespace();
      if (!scanner.take(':')) return std::nullopt;
      scanner.skip_whitespace();
      if (!read_member(scanner, key, line, seen, scratch)) return std::nullopt;
      scanner.skip_whitespace();
      if (scanner.take(',')) continue;
      if (scanner.take('}')) break;
      return std::nullopt;
    }
  }
  scanner.skip_whitespace();
  if (!scanner.at_end()) return std::nullopt;
  WireSummary summary;
  // Has to run before the moves below, which take away the type and role it reads.
  summary.skippable = is_skippable(line);
  summary.entry_id = line.entry_id;
  summary.type = std::move(line.type);
  summary.role = std::move(line.role);
  return summary;
}

}  // namespace quorvel::pi
