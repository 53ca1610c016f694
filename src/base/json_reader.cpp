/*
 * Turns JSON text into a flat array of nodes and gives read access to it. Document::parse copies
 * the text and hands it to a Parser, whose run() loop reads one value at a time while
 * after_value() handles commas and closing brackets. Nodes refer to the copied text and to each
 * other by 32-bit offsets, so the size check in parse must come before any of that work. String
 * escapes are decoded inside the copy itself. Value then walks the finished nodes, and
 * to_free_value() builds an nlohmann tree from them.
 */
#include "base/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <numeric>

#include "base/json_lexer.h"
#include "base/json_position.h"

namespace quorvel::json {

Error error_at(Position position, std::string_view message) {
  return Error::message(
      fmt::format("{} at line {} column {}", message, position.line, position.column));
}

Error without_position(const Error& error) {
  const std::string& text = error.text();
  constexpr std::string_view kAtLine = " at line ";
  constexpr std::string_view kColumn = " column ";
  const auto digits = [](std::string_view part) {
    return !part.empty() &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The search runs from the end, so a message that itself contains " at line " loses just the
  // last one, the appended position.
  const auto at = text.rfind(kAtLine);
  if (at == std::string::npos) return error;
  const std::string_view place = std::string_view(text).substr(at + kAtLine.size());
  const auto column = place.find(kColumn);
  // Both places must be plain digits up to the end of the text; otherwise the words belong to the
  // message and the error is returned unchanged.
  if (column == std::string_view::npos || !digits(place.substr(0, column)) ||
      !digits(place.substr(column + kColumn.size()))) {
    return error;
  }
  return Error::message(text.substr(0, at));
}

namespace detail {

// One pass over the text with an explicit stack of open containers. Finished
// values wait in `pending_` until their container closes; then they move, as
// one contiguous block, into the document's node array, so that every
// container's children sit side by side.
class Parser {
 public:
  // Both scratch vectors are shared by the whole thread, so two Parsers must not be alive on one
  // thread at once. They are cleared here because a parse that failed leaves its unfinished nodes
  // and frames behind.
  explicit Parser(Document& document)
      : document_(document),
        begin_(reinterpret_cast<Byte*>(document.text_.data())),
        p_(begin_),
        end_(begin_ + document.text_.size()),
        line_start_(begin_),
        pending_(pending_scratch()),
        frames_(frame_scratch()) {
    pending_.clear();
    frames_.clear();
  }
  ~Parser() {
    // A huge document should not pin its scratch memory to the thread.
    constexpr std::size_t kKeptNodes = 1 << 16;
    // Swapping with an empty vector gives the memory back, which clear() would not. The frames
    // need no such step, since open() limits them to kMaxDepth entries.
    if (pending_.capacity() > kKeptNodes) std::vector<Node>().swap(pending_);
  }

  Result<void> run();

 private:
  using Byte = unsigned char;
  struct Frame {
    // Index in `pending_` of this container's first child; everything from there to the end
    // belongs to it when it closes.
    std::uint32_t pending_start;
    Position position;
    bool object;
  };

  static std::vector<Node>& pending_scratch() {
    thread_local std::vector<Node> scratch;
    return scratch;
  }
  static std::vector<Frame>& frame_scratch() {
    thread_local std::vector<Frame> scratch;
    return scratch;
  }

  // Uses the read position, not the place where unescaped bytes are written, so columns refer to
  // the text as it was given.
  Position here() const { return {line_, static_cast<std::uint32_t>(p_ - line_start_ + 1)}; }
  std::unexpected<Error> fail_here(std::string_view message) const {
    return std::unexpected(error_at(here(), message));
  }
  // No 1 is added, unlike here(): for the text "[1," the fault is at column 3, the count of bytes
  // on the line, and not at a column past them.
  std::unexpected<Error> fail_eof(std::string_view message) const {
    return std::unexpected(
        error_at({line_, static_cast<std::uint32_t>(end_ - line_start_)}, message));
  }

  // The one place that counts lines. That is enough because the string readers refuse a raw line
  // feed, so outside white space none can be passed over.
  void skip_whitespace() {
    while (p_ != end_) {
      const Byte c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        ++line_;
        line_start_ = p_;
      } else {
        return;
      }
    }
  }

  Result<void> open(bool object);
  void close();
  Result<void> key();
  Result<void> string();
  Result<void> escaped_string(Node& node, Byte* start);
  Result<void> escape(Byte*& out);
  // The reader's sentence for a fault of the shared lexer; `eof` for the end
  // of input, `start` for faults reported where the escape began.
  Result<void> lex_failure(LexFault fault, Position start, std::string_view eof) const;
  Result<void> number();
  Result<void> literal(std::string_view word, Node node);
  // After a value: closes finished containers and moves to the next value.
  // True when the whole text has been read.
  Result<bool> after_value();

  Document& document_;
  // Writable, because escapes are decoded in place. String spans are offsets from here, so they do
  // not depend on the buffer's address.
  Byte* begin_;
  Byte* p_;
  Byte* end_;
  std::uint32_t line_ = 1;
  Byte* line_start_;
  std::vector<Node>& pending_;
  std::vector<Frame>& frames_;
};

// Each turn of the loop starts with `p_` on the first byte of a value or at the end. An opened
// container with content goes round again through `continue`; a scalar or an empty container is
// complete and falls through to after_value().
Result<void> Parser::run() {
  skip_whitespace();
  for (;;) {
    if (p_ == end_) return fail_eof("EOF while parsing a value");
    switch (*p_) {
      case '{':
        QV_TRY_VOID(open(true));
        skip_whitespace();
        if (p_ == end_) return fail_eof("EOF while parsing an object");
        if (*p_ != '}') {
          QV_TRY_VOID(key());
          // key() has read past the colon and the white space, so the next turn reads the member's
          // value.
          continue;
        }
        ++p_;
        close();
        break;
      case '[':
        QV_TRY_VOID(open(false));
        skip_whitespace();
        if (p_ == end_) return fail_eof("EOF while parsing a list");
        if (*p_ != ']') continue;
        ++p_;
        close();
        break;
      case '"':
        QV_TRY_VOID(string());
        break;
      case 't': {
        Node node;
        node.kind = Kind::kBoolean;
        node.boolean = true;
        QV_TRY_VOID(literal("true", node));
        break;
      }
      case 'f': {
        Node node;
        node.kind = Kind::kBoolean;
        QV_TRY_VOID(literal("false", node));
        break;
      }
      case 'n':
        QV_TRY_VOID(literal("null", Node()));
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        QV_TRY_VOID(number());
        break;
      default:
        return fail_here("expected value");
    }
    if (QV_TRY(after_value())) return ok();
  }
}

// Loops because one value can finish several containers: after the 1 in "[[1]]" both brackets are
// closed here before the end of the text is checked.
Result<bool> Parser::after_value() {
  for (;;) {
    skip_whitespace();
    if (frames_.empty()) {
      if (p_ != end_) return fail_here("trailing characters");
      // With no frame open, `pending_` holds just the outer value. It goes in last, after all its
      // descendants, so `root_` is the last index.
      document_.nodes_.push_back(pending_.front());
      document_.root_ = static_cast<std::uint32_t>(document_.nodes_.size() - 1);
      return true;
    }
    const bool object = frames_.back().object;
    if (p_ == end_)
      return fail_eof(object ? "EOF while parsing an object" : "EOF while parsing a list");
    const Byte closing = object ? '}' : ']';
    if (*p_ == ',') {
      ++p_;
      skip_whitespace();
      if (p_ == end_) {
        return fail_eof(object ? "EOF while parsing an object" : "EOF while parsing a value");
      }
      // Catches "[1,]". A bracket of the wrong kind, as in "[1,}", is left to run(), which reports
      // "expected value".
      if (*p_ == closing) return fail_here("trailing comma");
      if (object) QV_TRY_VOID(key());
      return false;
    }
    if (*p_ != closing) return fail_here(object ? "expected `,` or `}`" : "expected `,` or `]`");
    ++p_;
    close();
  }
}

Result<void> Parser::open(bool object) {
  // The 127th nested container is accepted and the 128th refused. This also bounds the recursion
  // of to_free_value(). The error is of the refused kind but carries the usual sentence with its
  // position.
  if (frames_.size() >= kMaxDepth) {
    return std::unexpected(Error::refused(error_at(here(), "recursion limit exceeded").text()));
  }
  // Recorded before `p_` moves, so that the position is that of the opening bracket.
  frames_.push_back({static_cast<std::uint32_t>(pending_.size()), here(), object});
  ++p_;
  return ok();
}

// For "[1,[2,3]]" the inner close moves 2 and 3 to nodes 0 and 1 and leaves one array node after
// the 1 in `pending_`. The outer close then moves the 1 and that array to nodes 2 and 3, and
// after_value() puts the root at 4.
void Parser::close() {
  const Frame frame = frames_.back();
  frames_.pop_back();
  auto& nodes = document_.nodes_;
  Node node;
  node.kind = frame.object ? Kind::kObject : Kind::kArray;
  node.position = frame.position;
  node.span.first = static_cast<std::uint32_t>(nodes.size());
  // Taken before the resize below. For an object it counts keys and values alike, so it is twice
  // the number of members.
  node.span.count = static_cast<std::uint32_t>(pending_.size() - frame.pending_start);
  nodes.insert(nodes.end(), pending_.begin() + frame.pending_start, pending_.end());
  pending_.resize(frame.pending_start);
  pending_.push_back(node);
}

// The key is put in `pending_` as an ordinary string node, directly before its value; Value relies
// on this pairing. Callers check for the end of input first. Repeated keys are accepted.
Result<void> Parser::key() {
  if (*p_ != '"') return fail_here("key must be a string");
  QV_TRY_VOID(string());
  skip_whitespace();
  if (p_ == end_) return fail_eof("EOF while parsing an object");
  if (*p_ != ':') return fail_here("expected `:`");
  ++p_;
  skip_whitespace();
  return ok();
}

Result<void> Parser::string() {
  Node node;
  node.kind = Kind::kString;
  node.position = here();
  // The span starts after the opening quote, while the node's position is the quote itself.
  Byte* start = ++p_;
  // Fast path: no escapes, the string is the span of the text as it stands.
  for (;;) {
    p_ += plain_run(p_, end_);
    if (p_ == end_) return fail_eof("EOF while parsing a string");
    const Byte c = *p_;
    if (c == '"') break;
    if (c == '\\') return escaped_string(node, start);
    if (c < 0x20)
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (c < 0x80) {
      // Steps over an ordinary byte at which plain_run stopped, so the loop keeps moving forward.
      ++p_;
      continue;
    }
    const std::size_t length = utf8_sequence(p_, end_);
    if (length == 0) return fail_here("invalid unicode code point");
    p_ += length;
  }
  node.span.first = static_cast<std::uint32_t>(start - begin_);
  node.span.count = static_cast<std::uint32_t>(p_ - start);
  ++p_;
  pending_.push_back(node);
  return ok();
}

// Unescapes in place: the decoded form is never longer than the escaped one,
// so the write position stays at or behind the read position. No line feed
// that this writes is ever scanned again, so line counting is unaffected.
Result<void> Parser::escaped_string(Node& node, Byte* start) {
  // `p_` is on the first backslash and the bytes before it are already in place. For "a\nb" the
  // line feed overwrites the backslash, b moves one byte back, and the span counts 3.
  Byte* out = p_;
  for (;;) {
    if (p_ == end_) return fail_eof("EOF while parsing a string");
    const Byte c = *p_;
    if (c == '"') break;
    if (c == '\\') {
      QV_TRY_VOID(escape(out));
      continue;
    }
    if (c < 0x20)
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (c < 0x80) {
      *out++ = *p_++;
      continue;
    }
    const std::size_t length = utf8_sequence(p_, end_);
    if (length == 0) return fail_here("invalid unicode code point");
    for (std::size_t k = 0; k < length; ++k) *out++ = *p_++;
  }
  node.span.first = static_cast<std::uint32_t>(start - begin_);
  node.span.count = static_cast<std::uint32_t>(out - start);
  ++p_;
  pending_.push_back(node);
  return ok();
}

Result<void> Parser::escape(Byte*& out) {
  // Kept before the lexer moves on, because lone surrogates are reported at the backslash and
  // other faults at the byte reached.
  const Position backslash = here();
  const Byte* cursor = p_;
  const LexFault fault = lex_escape(cursor, end_, [&out](Byte decoded) { *out++ = decoded; });
  // The lexer moves a const pointer, so the distance is applied to the writable one. This comes
  // before the fault is examined, since fail_here() reads `p_`.
  p_ += cursor - p_;
  return lex_failure(fault, backslash, "EOF while parsing a string");
}

Result<void> Parser::lex_failure(LexFault fault, Position start, std::string_view eof) const {
  switch (fault) {
    case LexFault::kNone:
      return ok();
    case LexFault::kEndOfInput:
      return fail_eof(eof);
    case LexFault::kInvalidEscape:
      return fail_here("invalid escape");
    case LexFault::kLoneTrailingSurrogate:
      return std::unexpected(error_at(start, "lone trailing surrogate in hex escape"));
    case LexFault::kLoneLeadingSurrogate:
      return std::unexpected(error_at(start, "lone leading surrogate in hex escape"));
    case LexFault::kInvalidNumber:
      return fail_here("invalid number");
  }
  return ok();
}

// Checks the word alone: "nul" fails at the end of input and "nulx" at the x, while "truex" passes
// here and after_value() reports trailing characters.
Result<void> Parser::literal(std::string_view word, Node node) {
  node.position = here();
  for (const char expected : word) {
    if (p_ == end_) return fail_eof("EOF while parsing a value");
    if (*p_ != static_cast<Byte>(expected)) return fail_here("expected ident");
    ++p_;
  }
  pending_.push_back(node);
  return ok();
}

Result<void> Parser::number() {
  Node node;
  node.kind = Kind::kNumber;
  node.position = here();
  const Byte* start = p_;
  NumberLexeme lexeme;
  const Byte* cursor = p_;
  const LexFault fault = lex_number(cursor, end_, lexeme);
  p_ += cursor - p_;
  QV_TRY_VOID(lex_failure(fault, node.position, "EOF while parsing a value"));
  const auto [negative, magnitude, overflow, integer_digits, is_float, fraction_zeros, exponent] =
      lexeme;

  // Integers that fit 64 bits are stored exactly and return early. 18446744073709551615 is still
  // unsigned; one more sets `overflow` and takes the double path below.
  if (!is_float && !overflow) {
    constexpr std::uint64_t kSignedLimit = std::uint64_t{1} << 63;
    if (!negative) {
      node.number_class = NumberClass::kUnsigned;
      node.unsigned_value = magnitude;
      pending_.push_back(node);
      return ok();
    }
    if (magnitude <= kSignedLimit) {
      node.number_class = NumberClass::kSigned;
      // A magnitude of 2^63 does not fit std::int64_t before it is negated, so the minimum is
      // written directly. One further down, -9223372036854775809, becomes a kBigInteger.
      node.signed_value = magnitude == kSignedLimit ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(magnitude);
      pending_.push_back(node);
      return ok();
    }
  }
  node.number_class = is_float ? NumberClass::kFloat : NumberClass::kBigInteger;
  double value = 0;
  const auto [end, error] = std::from_chars(reinterpret_cast<const char*>(start),
                                            reinterpret_cast<const char*>(p_), value);
  (void)end;
  if (error == std::errc::result_out_of_range) {
    // Too small rounds to zero as any reader would; too large has no double.
    const long order = (integer_digits > 0 ? integer_digits - 1 : -(fraction_zeros + 1)) + exponent;
    if (order >= 0) return std::unexpected(error_at(node.position, "number out of range"));
    value = negative ? -0.0 : 0.0;
  }
  node.float_value = value;
  pending_.push_back(node);
  return ok();
}

}  // namespace detail

Result<void> Document::parse(std::string_view text) {
  // Spans, line numbers and columns are 32 bits wide, so a longer text would make them wrap.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return fail("JSON text too large to read (4 GiB or more)");
  }
  text_.assign(text);
  nodes_.clear();
  // An estimate of one node per eight bytes to save regrowth; denser text such as "[1,1,1]" may
  // still make the vector grow.
  nodes_.reserve(text.size() / 8 + 4);
  return detail::Parser(*this).run();
}

// Both capacities count together. Once the buffers are freed, earlier Values dangle and root()
// must wait for another successful parse.
void Document::trim(std::size_t keep_bytes) {
  if (text_.capacity() + nodes_.capacity() * sizeof(detail::Node) <= keep_bytes) return;
  std::string().swap(text_);
  std::vector<detail::Node>().swap(nodes_);
}

// Suits a single text; a caller with many can keep one Document and call parse() on it to reuse
// its buffers.
Result<Document> parse_document(std::string_view text) {
  Document document;
  QV_TRY_VOID(document.parse(text));
  return document;
}

// Scalars answer 0 without touching the span, which shares its storage with the number fields.
std::size_t Value::size() const {
  if (is_array()) return node_->span.count;
  if (is_object()) return node_->span.count / 2;
  return 0;
}

// For arrays, with an index below size(); nothing is checked here. The children lie side by side,
// so this is one addition.
Value Value::element(std::size_t index) const {
  return Value(document_, &document_->nodes_[node_->span.first + index]);
}

// Key and value alternate from the first child, so member 2 has its key at offset 4 and its value
// at offset 5.
std::string_view Value::key(std::size_t index) const {
  return Value(document_, &document_->nodes_[node_->span.first + 2 * index]).string();
}

Position Value::key_position(std::size_t index) const {
  return document_->nodes_[node_->span.first + 2 * index].position;
}

Value Value::member_value(std::size_t index) const {
  return Value(document_, &document_->nodes_[node_->span.first + 2 * index + 1]);
}

// A linear search that takes the first of repeated keys, whereas to_free_value() keeps the last.
// `out` is left alone when nothing matches. Call it on objects, as an array's children do not come
// in pairs.
bool Value::find(std::string_view key, Value& out) const {
  const std::size_t count = size();
  for (std::size_t i = 0; i < count; ++i) {
    if (this->key(i) == key) {
      out = member_value(i);
      return true;
    }
  }
  return false;
}

std::string_view Value::string() const {
  return std::string_view(document_->text_.data() + node_->span.first, node_->span.count);
}

double Value::as_double() const {
  switch (number_class()) {
    case NumberClass::kUnsigned:
      // Integers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(node_->unsigned_value);
    case NumberClass::kSigned:
      return static_cast<double>(node_->signed_value);
    case NumberClass::kFloat:
    case NumberClass::kBigInteger:
      break;
  }
  return node_->float_value;
}

nlohmann::ordered_json Value::to_free_value() const {
  using Json = nlohmann::ordered_json;
  switch (kind()) {
    case Kind::kNull:
      return nullptr;
    case Kind::kBoolean:
      return boolean();
    case Kind::kNumber:
      switch (number_class()) {
        case NumberClass::kUnsigned:
          return unsigned_value();
        case NumberClass::kSigned:
          return signed_value();
        case NumberClass::kFloat:
        case NumberClass::kBigInteger:
          return as_double();
      }
      return nullptr;
    case Kind::kString:
      return std::string(string());
    case Kind::kArray: {
      Json result = Json::array();
      auto& elements = *result.get_ptr<Json::array_t*>();
      const std::size_t count = size();
      elements.reserve(count);
      for (std::size_t i = 0; i < count; ++i) elements.push_back(element(i).to_free_value());
      return result;
    }
    case Kind::kObject:
      break;
  }
  Json result = Json::object();
  // Appended directly: the keys are unique and in order here, and
  // ordered_map's own insert would search linearly for every key.
  auto& members = *result.get_ptr<Json::object_t*>();
  const std::size_t count = size();
  members.reserve(count);
  bool in_order = true;
  // Strictly ascending keys prove both the order and the absence of duplicates, so the sort can be
  // skipped.
  for (std::size_t i = 1; i < count && in_order; ++i) in_order = key(i - 1) < key(i);
  if (in_order) {
    for (std::size_t i = 0; i < count; ++i) {
      members.emplace_back(std::string(key(i)), member_value(i).to_free_value());
    }
    return result;
  }
  std::vector<std::uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  // Sorts indexes and leaves the nodes alone. It must be stable, so that equal keys stay in
  // reading order and the last of a run is the last one read.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
  for (std::size_t j = 0; j < count; ++j) {
    // Of a run of equal keys only the last read is kept.
    if (j + 1 < count && key(order[j]) == key(order[j + 1])) continue;
    members.emplace_back(std::string(key(order[j])), member_value(order[j]).to_free_value());
  }
  return result;
}

}  // namespace quorvel::json
