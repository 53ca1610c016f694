#include "harness/pi/delta_line.h"

#include <array>
#include <cstdint>
#include <string>

#include "base/text.h"

namespace quorvel::pi {
namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view line) : text_(line) {}

  bool literal(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }
  bool at_end() const { return at_ == text_.size(); }
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  // A number of the JSON grammar short enough that no reader finds it out
  // of range: at most 24 characters, an exponent of at most two digits.
  bool number() {
    const std::size_t start = at_;
    if (peek() == '-') ++at_;
    if (peek() == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      const std::size_t exponent = at_;
      if (!digits() || at_ - exponent > 2) return false;
    }
    return at_ - start <= 24;
  }

  // A content index: an integer without a sign or leading zeros that fits
  // 32 bits.
  bool index(std::uint32_t& out) {
    const std::size_t start = at_;
    if (!digits()) return false;
    const std::string_view text = text_.substr(start, at_ - start);
    if ((text.size() > 1 && text[0] == '0') || text.size() > 10) return false;
    std::uint64_t value = 0;
    for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
  }

  // A key of letters, digits and underscores, and its colon.
  bool plain_key(std::string_view& key) {
    if (!literal("\"")) return false;
    const std::size_t start = at_;
    while (at_ < text_.size() && is_plain(text_[at_])) ++at_;
    if (at_ == start || !literal("\"")) return false;
    key = text_.substr(start, at_ - start - 1);
    return literal(":");
  }

  // {"key":value,...} of numbers, booleans, nulls and objects of the same,
  // at most `depth` objects deep.
  bool plain_object(int depth) {
    if (depth == 0 || !literal("{")) return false;
    if (literal("}")) return true;
    while (true) {
      std::string_view key;
      if (!plain_key(key)) return false;
      const char c = peek();
      if (c == '{') {
        if (!plain_object(depth - 1)) return false;
      } else if (c == 't' || c == 'f' || c == 'n') {
        if (!literal("true") && !literal("false") && !literal("null")) return false;
      } else if (!number()) {
        return false;
      }
      if (literal("}")) return true;
      if (!literal(",")) return false;
    }
  }

  // A string's value: its simple escapes undone; none for "\u", a control
  // character or bytes that are not UTF-8.
  bool string(std::string& out) {
    if (!literal("\"")) return false;
    out.clear();
    std::size_t run = at_;
    bool wide = false;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        out.append(text_.substr(run, at_ - run));
        ++at_;
        return !wide || text::is_valid_utf8(out);
      }
      if (c < 0x20) return false;
      if (c >= 0x80) wide = true;
      if (c != '\\') {
        ++at_;
        continue;
      }
      out.append(text_.substr(run, at_ - run));
      if (at_ + 1 >= text_.size()) return false;
      const char escaped = unescape(text_[at_ + 1]);
      if (escaped == '\0') return false;
      out.push_back(escaped);
      at_ += 2;
      run = at_;
    }
    return false;
  }

 private:
  static bool is_plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  static char unescape(char c) {
    switch (c) {
      case '"':
        return '"';
      case '\\':
        return '\\';
      case '/':
        return '/';
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      default:
        return '\0';
    }
  }
  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

template <typename Step>
std::optional<PiEvent> delta_event(Cursor& cursor) {
  Step step;
  if (!cursor.literal(",\"contentIndex\":") || !cursor.index(step.content_index) ||
      !cursor.literal(",\"delta\":") || !cursor.string(step.delta) || !cursor.literal("}}") ||
      !cursor.at_end())
    return std::nullopt;
  return PiEvent{event::MessageUpdate{AssistantEvent{std::move(step)}}};
}

}  // namespace

std::optional<PiEvent> read_streamed_delta(std::string_view line) {
  Cursor cursor(line);
  if (!cursor.literal(R"({"type":"message_update",)")) return std::nullopt;
  if (cursor.literal(R"("usage":)") && (!cursor.plain_object(3) || !cursor.literal(",")))
    return std::nullopt;
  if (!cursor.literal(R"("assistantMessageEvent":{"type":")")) return std::nullopt;
  if (cursor.literal(R"(text_delta")")) return delta_event<step::TextDelta>(cursor);
  if (cursor.literal(R"(thinking_delta")")) return delta_event<step::ThinkingDelta>(cursor);
  if (cursor.literal(R"(toolcall_delta")")) return delta_event<step::ToolcallDelta>(cursor);
  return std::nullopt;
}

}  // namespace quorvel::pi
