#include "base/front_matter_yaml.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

#include "base/text.h"

namespace quorvel::front_matter {
namespace {

bool indented(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}
bool blank(std::string_view line) { return text::trim(line).empty(); }
bool comment(std::string_view line) { return text::trim_start(line).starts_with('#'); }
bool content(std::string_view line) { return !blank(line) && !comment(line); }

// " #" starts a comment in a plain scalar.
std::string_view without_comment(std::string_view value) {
  for (std::size_t i = 1; i < value.size(); ++i) {
    if (value[i] == '#' && (value[i - 1] == ' ' || value[i - 1] == '\t')) return value.substr(0, i);
  }
  return value;
}

bool is_number(std::string_view word) {
  if (word.starts_with('-') || word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return false;
  for (std::string_view special : {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"}) {
    if (word == special) return true;
  }
  auto all_of = [](std::string_view digits, auto&& test) {
    return !digits.empty() && std::ranges::all_of(digits, test);
  };
  if (word.starts_with("0x"))
    return all_of(word.substr(2),
                  [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  if (word.starts_with("0o"))
    return all_of(word.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  bool seen_digit = false;
  while (i < word.size() && digit(word[i])) ++i, seen_digit = true;
  if (i < word.size() && word[i] == '.') {
    ++i;
    while (i < word.size() && digit(word[i])) ++i, seen_digit = true;
  }
  if (!seen_digit) return false;
  if (i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
    ++i;
    if (i < word.size() && (word[i] == '-' || word[i] == '+')) ++i;
    if (!all_of(word.substr(i), digit)) return false;
    i = word.size();
  }
  return i == word.size();
}

// A plain scalar typed as YAML's core schema types it.
Value typed_plain(std::string_view word) {
  static constexpr std::array<std::string_view, 4> kNull = {"~", "null", "Null", "NULL"};
  static constexpr std::array<std::string_view, 3> kTrue = {"true", "True", "TRUE"};
  static constexpr std::array<std::string_view, 3> kFalse = {"false", "False", "FALSE"};
  if (std::ranges::find(kNull, word) != kNull.end()) return {};
  if (std::ranges::find(kTrue, word) != kTrue.end()) return {Kind::kBoolean, {}, true};
  if (std::ranges::find(kFalse, word) != kFalse.end()) return {Kind::kBoolean, {}, false};
  if (is_number(word)) return {Kind::kOther, {}, false};
  return {Kind::kText, std::string(word), false};
}

// A quoted scalar over one or more lines (joined by spaces); none when it
// never closes or text follows the closing quote.
std::optional<std::string> quoted_scalar(std::string_view joined) {
  const char quote = joined.front();
  std::string out;
  std::size_t i = 1;
  for (; i < joined.size(); ++i) {
    const char c = joined[i];
    if (quote == '\'' && c == '\'') {
      if (i + 1 < joined.size() && joined[i + 1] == '\'') {
        out += '\'';
        ++i;
        continue;
      }
      break;
    }
    if (quote == '"' && c == '"') break;
    if (quote == '"' && c == '\\' && i + 1 < joined.size()) {
      const char next = joined[++i];
      switch (next) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case '0':
          out += '\0';
          break;
        default:
          out += next;
          break;
      }
      continue;
    }
    out += c;
  }
  if (i >= joined.size()) return std::nullopt;
  const auto rest = text::trim(joined.substr(i + 1));
  if (!rest.empty() && !rest.starts_with('#')) return std::nullopt;
  return out;
}

// "|" keeps the lines; ">" folds a break between two lines into a space and
// keeps one break per empty line; one final break stays unless the header
// says "-".
std::string block_scalar(std::string_view header, const std::vector<std::string_view>& body) {
  const char style = header[0];
  const bool strip = header.find('-') != std::string_view::npos;
  std::size_t indent = std::string_view::npos;
  for (auto line : body) {
    if (!blank(line)) indent = std::min(indent, line.find_first_not_of(" \t"));
  }
  std::string out;
  std::size_t empty_lines = 0;
  bool any = false;
  for (auto line : body) {
    if (blank(line)) {
      ++empty_lines;
      continue;
    }
    if (any && style == '>' && empty_lines == 0) {
      out += ' ';
    } else if (any) {
      out.append(style == '>' ? empty_lines : empty_lines + 1, '\n');
    }
    out += line.substr(std::min(indent, line.size()));
    any = true;
    empty_lines = 0;
  }
  if (any && !strip) out += '\n';
  return out;
}

// The value after a key's ":" with its continuation lines; none when it does
// not read as YAML.
std::optional<Value> read_value(std::string_view inline_value,
                                const std::vector<std::string_view>& more) {
  auto value = text::trim(inline_value);
  if (value.starts_with('#')) value = {};
  // A tag or an anchor names the node; the value is read as it stands.
  while (value.starts_with('!') || value.starts_with('&')) {
    const auto space = value.find_first_of(" \t");
    value = space == std::string_view::npos ? std::string_view{} : text::trim(value.substr(space));
  }
  const bool nested = std::ranges::any_of(more, content);
  if (value.empty()) return nested ? Value{Kind::kOther, {}, false} : Value{};
  if (value[0] == '|' || value[0] == '>') {
    return Value{Kind::kText, block_scalar(without_comment(value), more), false};
  }
  std::string joined(value);
  for (auto line : more) {
    if (blank(line)) continue;
    joined += ' ';
    joined += text::trim(line);
  }
  if (value[0] == '"' || value[0] == '\'') {
    auto quoted = quoted_scalar(joined);
    if (!quoted) return std::nullopt;
    return Value{Kind::kText, std::move(*quoted), false};
  }
  if (value[0] == '[' || value[0] == '{') return Value{Kind::kOther, {}, false};
  if (value[0] == '*' || value[0] == '@' || value[0] == '`') return std::nullopt;
  const auto plain = text::trim(without_comment(joined));
  // A plain scalar may not hold a mapping's ": " (YAML refuses the line).
  if (plain.find(": ") != std::string_view::npos || plain.ends_with(':')) return std::nullopt;
  return typed_plain(plain);
}

// The key of a top-level "key: value" line and where its value starts; none
// when the line is no such line.
std::optional<std::pair<std::string, std::size_t>> key_of(std::string_view line) {
  if (line.starts_with('"') || line.starts_with('\'')) {
    auto quoted = line.substr(0, line.find(line[0], 1) + 1);
    if (quoted.size() < 2) return std::nullopt;
    std::size_t colon = quoted.size();
    while (colon < line.size() && line[colon] == ' ') ++colon;
    if (colon >= line.size() || line[colon] != ':') return std::nullopt;
    if (colon + 1 < line.size() && line[colon + 1] != ' ' && line[colon + 1] != '\t')
      return std::nullopt;
    auto key = quoted_scalar(quoted);
    if (!key) return std::nullopt;
    return std::pair{std::move(*key), colon + 1};
  }
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>%@`";
  if (line.empty() || (kIndicators.find(line[0]) != std::string_view::npos &&
                       !(line[0] == '-' && line.size() > 1 && line[1] != ' '))) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && i > 0 && (line[i - 1] == ' ' || line[i - 1] == '\t')) return std::nullopt;
    if (line[i] == ':' && (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t')) {
      const auto key = text::trim(line.substr(0, i));
      if (key.empty()) return std::nullopt;
      return std::pair{std::string(key), i + 1};
    }
  }
  return std::nullopt;
}

Document read_mapping(const std::vector<std::string_view>& lines) {
  Document document{Shape::kMapping, {}};
  const Document invalid{Shape::kInvalid, {}};
  std::size_t i = 0;
  while (i < lines.size()) {
    const auto line = lines[i];
    if (!content(line)) {
      ++i;
      continue;
    }
    if (indented(line)) return invalid;  // a continuation without a key
    auto key = key_of(line);
    if (!key || document.values.contains(key->first)) return invalid;
    std::vector<std::string_view> more;
    for (++i; i < lines.size() && (indented(lines[i]) || !content(lines[i])); ++i)
      more.push_back(lines[i]);
    auto value = read_value(line.substr(key->second), more);
    if (!value) return invalid;
    document.values.emplace(std::move(key->first), std::move(*value));
  }
  return document;
}

}  // namespace

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return lines;
}

const Value* Document::find(std::string_view key) const {
  auto found = values.find(std::string(key));
  return found == values.end() ? nullptr : &found->second;
}

Document read(std::string_view yaml) {
  const auto lines = lines_of(yaml);
  const auto first = std::ranges::find_if(lines, content);
  if (first == lines.end()) return {};
  if (indented(*first)) return {Shape::kInvalid, {}};
  const auto opening = text::trim(*first);
  if (key_of(*first)) return read_mapping(lines);
  // A sequence, a flow collection or a scalar; a scalar followed by a
  // mapping's line is no YAML.
  if (opening == "-" || opening.starts_with("- ") || opening.starts_with('[') ||
      opening.starts_with('{')) {
    return {Shape::kOther, {}};
  }
  for (auto line = first + 1; line != lines.end(); ++line) {
    if (content(*line) && !indented(*line) && key_of(*line)) return {Shape::kInvalid, {}};
  }
  if (opening.starts_with('"') || opening.starts_with('\'')) {
    std::string joined;
    for (auto line = first; line != lines.end(); ++line) {
      if (blank(*line)) continue;
      if (!joined.empty()) joined += ' ';
      joined += text::trim(*line);
    }
    if (!quoted_scalar(joined)) return {Shape::kInvalid, {}};
  }
  // A lone null scalar ("~", "null") is YAML's null document: empty.
  if (std::ranges::count_if(lines, content) == 1 &&
      typed_plain(text::trim(without_comment(opening))).kind == Kind::kNull)
    return {};
  return {Shape::kOther, {}};
}

}  // namespace quorvel::front_matter
