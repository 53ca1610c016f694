#include "harness/skill_summary.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "base/text.h"
#include "harness/agent_files.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool indented(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}
bool blank(std::string_view line) { return text::trim(line).empty(); }
bool comment(std::string_view line) { return text::trim_start(line).starts_with('#'); }

// Plain scalars YAML reads as something other than text.
bool is_typed_plain(std::string_view value) {
  static const std::vector<std::string_view> words = {"~",    "null", "Null",  "NULL",  "true",
                                                      "True", "TRUE", "false", "False", "FALSE"};
  if (std::ranges::find(words, value) != words.end()) return true;
  std::string_view digits = value;
  if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  bool seen_digit = false;
  bool seen_dot = false;
  for (char c : digits) {
    if (c >= '0' && c <= '9') {
      seen_digit = true;
    } else if (c == '.' && !seen_dot) {
      seen_dot = true;
    } else {
      return false;
    }
  }
  return seen_digit;
}

// " #" starts a comment in a plain scalar.
std::string_view without_comment(std::string_view value) {
  for (std::size_t i = 1; i < value.size(); ++i) {
    if (value[i] == '#' && (value[i - 1] == ' ' || value[i - 1] == '\t')) return value.substr(0, i);
  }
  return value;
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

// "|" keeps the lines; ">" folds a break between two lines into a space
// and keeps one break per empty line. Surrounding white space is trimmed by
// the readers, so chomping indicators need no more than being accepted.
std::string block_scalar(char style, const std::vector<std::string_view>& body) {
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
  return out;
}

// One value of the flat mapping: text, or none for another kind (a number,
// a list, a nested mapping); an error when it does not read at all.
struct Value {
  bool readable = true;
  std::optional<std::string> text;
};

Value read_value(std::string_view inline_value, const std::vector<std::string_view>& more) {
  const auto value = text::trim(inline_value);
  if (value.empty()) return {};  // null, or a nested block: no text either way
  if (value[0] == '|' || value[0] == '>') return {true, block_scalar(value[0], more)};
  std::string joined(value);
  for (auto line : more) {
    if (blank(line)) continue;
    joined += ' ';
    joined += text::trim(line);
  }
  if (value[0] == '"' || value[0] == '\'') {
    auto quoted = quoted_scalar(joined);
    if (!quoted) return {false, std::nullopt};
    return {true, std::move(*quoted)};
  }
  if (value[0] == '[' || value[0] == '{') return {};
  if (value[0] == '&' || value[0] == '*' || value[0] == '!' || value[0] == '@' || value[0] == '`')
    return {false, std::nullopt};
  const auto plain = text::trim(without_comment(joined));
  // A plain scalar may not hold a mapping's ": " (YAML refuses the line).
  if (plain.find(": ") != std::string_view::npos || plain.ends_with(':'))
    return {false, std::nullopt};
  if (is_typed_plain(plain)) return {};
  return {true, std::string(plain)};
}

std::optional<std::map<std::string, std::optional<std::string>>> read_flat_mapping(
    const std::vector<std::string_view>& lines) {
  std::map<std::string, std::optional<std::string>> values;
  std::size_t i = 0;
  while (i < lines.size()) {
    const auto line = lines[i];
    if (blank(line) || comment(line)) {
      ++i;
      continue;
    }
    if (indented(line)) return std::nullopt;  // continuation without a key
    std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos && line.ends_with(':')) colon = line.size() - 1;
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string key(text::trim(line.substr(0, colon)));
    if (key.starts_with('-') || key.starts_with('#') || values.contains(key)) return std::nullopt;
    std::vector<std::string_view> more;
    for (++i; i < lines.size() && (indented(lines[i]) || blank(lines[i])); ++i)
      more.push_back(lines[i]);
    auto value = read_value(line.substr(colon + 1), more);
    if (!value.readable) return std::nullopt;
    values.emplace(key, std::move(value.text));
  }
  return values;
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(bytes).str();
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string path_text(const fs::path& path) { return text::to_valid_utf8(path.string()); }

}  // namespace

std::optional<SkillFrontMatter> read_skill_front_matter(std::string_view text) {
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  const auto lines = split_lines(text);
  if (lines.empty() || text::trim(lines[0]) != "---") return std::nullopt;
  auto close = std::find_if(lines.begin() + 1, lines.end(),
                            [](std::string_view line) { return text::trim(line) == "---"; });
  if (close == lines.end()) return std::nullopt;
  auto mapping = read_flat_mapping({lines.begin() + 1, close});
  if (!mapping) return std::nullopt;
  SkillFrontMatter front;
  auto take = [&](const char* key) -> std::optional<std::string> {
    auto found = mapping->find(key);
    if (found == mapping->end() || !found->second) return std::nullopt;
    return std::string(text::trim(*found->second));
  };
  front.name = take("name");
  front.description = take("description");
  return front;
}

std::vector<settings::SkillRow> read_skill_summary(const fs::path& folder) {
  std::vector<settings::SkillRow> rows;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  // A failure on the next entry ends the listing with what was gathered.
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const auto& entry = *entries;
    std::error_code link_error;
    const bool symlink = entry.is_symlink(link_error) && !link_error;
    const fs::path file = entry.path() / kSkillFileName;
    const auto text = read_utf8_file(file);
    if (!text) continue;
    const auto front = read_skill_front_matter(*text);
    settings::SkillRow row;
    row.name = front && front->name ? *front->name : path_text(entry.path().filename());
    row.description = front && front->description ? *front->description : std::string();
    row.path = path_text(file);
    row.source = text->find(kGeneratedSkillMarker) != std::string::npos
                     ? std::string(settings::kGeneratedSkillSource)
                     : "user";
    row.symlink = symlink;
    rows.push_back(std::move(row));
  }
  std::ranges::stable_sort(rows, {}, &settings::SkillRow::name);
  return rows;
}

}  // namespace quorvel::harness
