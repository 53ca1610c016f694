#include "sandbox/skills/skill_files.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/text.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kDelimiter = "---";

bool is_regular_file_following_links(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::status(path, error)) && !error;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool content_line(std::string_view line) {
  const auto trimmed = text::trim(line);
  return !trimmed.empty() && !trimmed.starts_with('#');
}

// " #" (or "\t#") starts a comment in a plain scalar.
std::string_view without_comment(std::string_view value) {
  for (std::size_t i = 1; i < value.size(); ++i) {
    if (value[i] == '#' && (value[i - 1] == ' ' || value[i - 1] == '\t')) return value.substr(0, i);
  }
  return value;
}

// The position of the ": " (or final ":") that ends a mapping key on a
// top-level line, none when the line is no "key: value".
std::optional<std::size_t> key_end(std::string_view line) {
  if (line.starts_with('"') || line.starts_with('\'')) {
    const auto close = line.find(line[0], 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < line.size() && line[close + 1] == ':') return close + 1;
    return std::nullopt;
  }
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ':' && (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t'))
      return i;
    if (line[i] == '#' && i > 0 && line[i - 1] == ' ') return std::nullopt;
  }
  return std::nullopt;
}

std::string unquoted_key(std::string_view key) {
  key = text::trim(key);
  if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front())
    return std::string(key.substr(1, key.size() - 2));
  return std::string(key);
}

}  // namespace

std::vector<std::string> list_skill_dirs(const fs::path& skills_dir) {
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(skills_dir, error);
  if (error) return names;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    if (is_regular_file_following_links(it->path() / kSkillFileName))
      names.push_back(text::to_valid_utf8(it->path().filename().native()));
  }
  std::ranges::sort(names);
  return names;
}

SkillSplit split_skill_frontmatter(std::string_view input) {
  while (input.starts_with(kByteOrderMark)) input.remove_prefix(kByteOrderMark.size());
  std::string text;
  text.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r') {
      text += '\n';
      if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
    } else {
      text += input[i];
    }
  }
  SkillSplit split;
  if (text.starts_with(kDelimiter)) {
    const auto close = text.find("\n---", kDelimiter.size());
    if (close != std::string::npos) {
      std::string front;
      // The character after the opening hyphens (the line break) is skipped
      // when it is one byte; a longer one leaves the front matter empty.
      if (close > kDelimiter.size() && static_cast<unsigned char>(text[kDelimiter.size()]) < 0x80)
        front = text.substr(kDelimiter.size() + 1, close - kDelimiter.size() - 1);
      std::string body(text::trim(std::string_view(text).substr(close + 4)));
      split.parts.emplace(std::move(front), std::move(body));
    }
  }
  split.normalised = std::move(text);
  return split;
}

FrontMatterValue front_matter_value(std::string_view front_matter, std::string_view key) {
  FrontMatterValue result;
  const auto lines = lines_of(front_matter);
  const auto first = std::ranges::find_if(lines, content_line);
  if (first == lines.end()) {
    result.shape = FrontMatterShape::kEmpty;
    return result;
  }
  const auto opening = text::trim(*first);
  if (opening == "-" || opening.starts_with("- ") || opening.starts_with('[') ||
      (!first->starts_with(' ') && !first->starts_with('\t') && !key_end(*first))) {
    // A sequence or a scalar; an indented first line reads as neither.
    result.shape = (first->starts_with(' ') || first->starts_with('\t'))
                       ? FrontMatterShape::kInvalid
                       : FrontMatterShape::kOther;
    return result;
  }
  if (first->starts_with(' ') || first->starts_with('\t')) return result;
  for (auto line : lines) {
    if (!content_line(line) || line.starts_with(' ') || line.starts_with('\t')) continue;
    const auto end = key_end(line);
    if (!end) return result;  // a top-level line that is no "key: value"
    if (unquoted_key(line.substr(0, *end)) != key) continue;
    result.present = true;
    auto value = text::trim(without_comment(line.substr(*end + 1)));
    if (value.starts_with('!')) {
      const auto space = value.find_first_of(" \t");
      value =
          space == std::string_view::npos ? std::string_view{} : text::trim(value.substr(space));
    }
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      result.scalar = std::string(value.substr(1, value.size() - 2));
      result.scalar_quoted = true;
    } else if (value.starts_with('"') || value.starts_with('\'')) {
      return result;  // an unclosed quote
    } else if (!value.empty() && value != "|" && value != ">" && !value.starts_with('{') &&
               !value.starts_with('[')) {
      result.scalar = std::string(value);
    }
  }
  result.shape = FrontMatterShape::kMapping;
  return result;
}

std::string skill_name_from_frontmatter(std::string_view dir_name, std::string_view text) {
  const auto split = split_skill_frontmatter(text);
  if (split.parts) {
    const auto value = front_matter_value(split.parts->first, "name");
    if (value.shape == FrontMatterShape::kMapping && value.scalar) {
      static const std::vector<std::string_view> kTyped = {
          "~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE"};
      const auto name = text::trim(*value.scalar);
      if (!name.empty() && (value.scalar_quoted || std::ranges::find(kTyped, name) == kTyped.end()))
        return std::string(name);
    }
  }
  return std::string(dir_name);
}

std::optional<std::string> read_skill_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

SkillNameMap skill_dirs_by_name(const fs::path& skills_dir) {
  SkillNameMap map;
  for (const auto& dir : list_skill_dirs(skills_dir)) {
    auto text = read_skill_file(skills_dir / dir / kSkillFileName).value_or("");
    if (!text::is_valid_utf8(text)) text.clear();
    map.emplace(skill_name_from_frontmatter(dir, text), dir);
  }
  return map;
}

bool is_generated_skill_dir(const fs::path& skills_dir, std::string_view dir_name) {
  if (!dir_name.starts_with(kGeneratedSkillPrefix)) return false;
  const auto text = read_skill_file(skills_dir / std::string(dir_name) / kSkillFileName);
  return text && text::is_valid_utf8(*text) &&
         text->find(kGeneratedSkillMarker) != std::string::npos;
}

bool is_skill_text(std::string_view bytes) {
  return bytes.find('\0') == std::string_view::npos && text::is_valid_utf8(bytes);
}

}  // namespace quorvel::sandbox
