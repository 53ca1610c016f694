#include "base/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/json_utf8.h"
#include "base/text.h"

namespace quorvel::json {

using Json = nlohmann::ordered_json;

namespace {

// The text as the tree holds it: copied whole when it is valid UTF-8, else
// with U+FFFD in place of each invalid sequence.
std::string tree_text(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p != end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t length = detail::utf8_sequence(p, end);
    if (length == 0) return text::to_valid_utf8(text);
    p += length;
  }
  return std::string(text);
}

// Gives an object whose keys were appended without a search the members a
// parse of its text would: a repeated key keeps its first place and takes
// the last value.
void merge_repeated_keys(Json& object) {
  auto& members = *object.get_ptr<Json::object_t*>();
  if (members.size() < 2) return;
  std::vector<const std::string*> keys;
  keys.reserve(members.size());
  for (const auto& member : members) keys.push_back(&member.first);
  std::sort(keys.begin(), keys.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  const auto repeated =
      std::adjacent_find(keys.begin(), keys.end(),
                         [](const std::string* a, const std::string* b) { return *a == *b; });
  if (repeated == keys.end()) return;
  Json::object_t merged;
  for (auto& member : members) merged[member.first] = std::move(member.second);
  members = std::move(merged);
}

// The string's content, escaped, without the quotes.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;  // start of bytes still to copy as they are
  while (p != end) {
    p += detail::plain_run(p, end);
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      if (const std::size_t length = detail::utf8_sequence(p, end)) {
        p += length;
        continue;
      }
      // Rare: the rest is repaired once (each invalid part becomes U+FFFD)
      // and, now valid, escaped without coming back here.
      out.append(reinterpret_cast<const char*>(run), p - run);
      append_escaped(out, text::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(p),
                                                               static_cast<std::size_t>(end - p))));
      return;
    }
    out.append(reinterpret_cast<const char*>(run), p - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), p - run);
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

// Lays out the shortest digits the way JavaScript and most JSON writers do:
// plain decimals for magnitudes from 1e-5 up to 1e21, exponent form beyond.
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[40];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  // "-d.ddde+XX": split into sign, digits and decimal exponent.
  const char* p = buffer;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int length = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[length++] = *p;
  }
  int exponent = 0;
  std::from_chars(p[1] == '+' ? p + 2 : p + 1, result.ptr, exponent);
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= length && point <= 21) {
    out.append(digits, length);
    out.append(point - length, '0');
    out += ".0";
  } else if (point > 0 && point <= 21) {
    out.append(digits, point);
    out.push_back('.');
    out.append(digits + point, length - point);
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(-point, '0');
    out.append(digits, length);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits + 1, length - 1);
    }
    out.push_back('e');
    char exponent_text[8];
    const auto end = std::to_chars(exponent_text, exponent_text + sizeof exponent_text, point - 1);
    out.append(exponent_text, end.ptr);
  }
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) out_->push_back(',');
  if (style_ == Style::kPretty && depth_ > 0) {
    out_->push_back('\n');
    out_->append(2 * depth_, ' ');
  }
}

void Writer::open(char bracket) {
  if (tree_) return open_in_tree(bracket == '{' ? Json::object() : Json::array());
  before_value();
  out_->push_back(bracket);
  ++depth_;
  need_comma_ = false;
}

void Writer::close(char bracket) {
  if (tree_) {
    if (open_.back()->is_object()) merge_repeated_keys(*open_.back());
    open_.pop_back();
    return;
  }
  --depth_;
  // need_comma_ is still false only when nothing was written inside.
  if (style_ == Style::kPretty && need_comma_) {
    out_->push_back('\n');
    out_->append(2 * depth_, ' ');
  }
  out_->push_back(bracket);
  need_comma_ = true;
}

void Writer::key(std::string_view name) {
  if (tree_) {
    pending_key_ = tree_text(name);
    return;
  }
  before_value();
  append_quoted(*out_, name);
  if (style_ == Style::kPretty) {
    *out_ += ": ";
  } else {
    out_->push_back(':');
  }
  after_key_ = true;
}

void Writer::null() {
  if (tree_) {
    tree_slot() = nullptr;
    return;
  }
  before_value();
  *out_ += "null";
  need_comma_ = true;
}

void Writer::boolean(bool value) {
  if (tree_) {
    tree_slot() = value;
    return;
  }
  before_value();
  *out_ += value ? "true" : "false";
  need_comma_ = true;
}

void Writer::unsigned_integer(std::uint64_t value) {
  if (tree_) {
    tree_slot() = value;
    return;
  }
  before_value();
  char buffer[24];
  out_->append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  need_comma_ = true;
}

void Writer::signed_integer(std::int64_t value) {
  if (tree_) {
    // As the text reads back: a number without a sign is unsigned.
    if (value >= 0) {
      tree_slot() = static_cast<std::uint64_t>(value);
    } else {
      tree_slot() = value;
    }
    return;
  }
  before_value();
  char buffer[24];
  out_->append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  need_comma_ = true;
}

void Writer::floating(double value) {
  if (tree_) {
    if (std::isfinite(value)) {
      tree_slot() = value;
    } else {
      tree_slot() = nullptr;
    }
    return;
  }
  before_value();
  append_double(*out_, value);
  need_comma_ = true;
}

void Writer::string(std::string_view value) {
  if (tree_) {
    tree_slot() = tree_text(value);
    return;
  }
  before_value();
  append_quoted(*out_, value);
  need_comma_ = true;
}

// A container's place stays put while it is open: nothing is added to its
// parent until it closes. Members are appended as they come; repeated keys
// are merged when their object closes.
Json& Writer::tree_slot() {
  if (open_.empty()) return *tree_;
  Json& container = *open_.back();
  if (container.is_array()) {
    container.push_back(nullptr);
    return container.back();
  }
  auto& members = *container.get_ptr<Json::object_t*>();
  members.emplace_back(std::move(pending_key_), nullptr);
  return members.back().second;
}

void Writer::open_in_tree(Json container) {
  Json& slot = tree_slot();
  slot = std::move(container);
  open_.push_back(&slot);
}

void Writer::value(const Json& value) { write_tree(value, false); }

void Writer::sorted_value(const Json& value) { write_tree(value, true); }

// Iterative, so a deep tree built elsewhere (nlohmann's own parser accepts
// any depth) cannot exhaust the stack.
void Writer::write_tree(const Json& root, bool sort_keys) {
  using Member = Json::object_t::value_type;
  struct Frame {
    const Json* container;
    std::size_t next = 0;
    std::vector<const Member*> order;  // sorted members, when sorting
  };
  std::vector<Frame> stack;
  // Writes a scalar, or opens a container and pushes its frame.
  const auto start = [&](const Json& value) {
    switch (value.type()) {
      case Json::value_t::object: {
        begin_object();
        Frame frame{&value, 0, {}};
        if (sort_keys) {
          const auto& members = *value.get_ptr<const Json::object_t*>();
          frame.order.reserve(members.size());
          for (const auto& member : members) frame.order.push_back(&member);
          std::sort(frame.order.begin(), frame.order.end(),
                    [](const Member* a, const Member* b) { return a->first < b->first; });
        }
        stack.push_back(std::move(frame));
        return;
      }
      case Json::value_t::array:
        begin_array();
        stack.push_back(Frame{&value, 0, {}});
        return;
      case Json::value_t::string:
        string(*value.get_ptr<const std::string*>());
        return;
      case Json::value_t::boolean:
        boolean(*value.get_ptr<const bool*>());
        return;
      case Json::value_t::number_integer:
        signed_integer(*value.get_ptr<const std::int64_t*>());
        return;
      case Json::value_t::number_unsigned:
        unsigned_integer(*value.get_ptr<const std::uint64_t*>());
        return;
      case Json::value_t::number_float:
        floating(*value.get_ptr<const double*>());
        return;
      case Json::value_t::binary: {
        // Never read from text: a number's literal that no JSON type of the
        // tree could hold, kept as it was read (the rules file's kept values).
        if (tree_) {
          tree_slot() = value;
          return;
        }
        const auto& bytes = *value.get_ptr<const Json::binary_t*>();
        before_value();
        out_->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        need_comma_ = true;
        return;
      }
      case Json::value_t::null:
      case Json::value_t::discarded:  // only inside nlohmann's parser callbacks
        null();
        return;
    }
  };
  start(root);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.container->is_object()) {
      const auto& members = *frame.container->get_ptr<const Json::object_t*>();
      if (frame.next == members.size()) {
        end_object();
        stack.pop_back();
        continue;
      }
      const Member& member =
          frame.order.empty() ? members.begin()[frame.next] : *frame.order[frame.next];
      ++frame.next;
      key(member.first);
      start(member.second);  // may grow the stack: `frame` is not used after this
    } else {
      const auto& elements = *frame.container->get_ptr<const Json::array_t*>();
      if (frame.next == elements.size()) {
        end_array();
        stack.pop_back();
        continue;
      }
      const Json& element = elements[frame.next];
      ++frame.next;
      start(element);
    }
  }
}

std::string write_compact(const Json& value) {
  std::string out;
  Writer(out).value(value);
  return out;
}

std::string write_pretty(const Json& value) {
  std::string out;
  Writer(out, Style::kPretty).value(value);
  return out;
}

std::string write_sorted(const Json& value) {
  std::string out;
  Writer(out).sorted_value(value);
  return out;
}

}  // namespace quorvel::json
