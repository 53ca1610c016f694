/*
 * Finds skill directories, reads their SKILL.md files and derives names and markers from the
 * content. Listing supplies sorted directory names, reading supplies raw bytes, and the front
 * matter split feeds the name lookup. Read failures turn into empty results here, so callers that
 * must report them have to check for themselves.
 */
#include "sandbox/skills/skill_files.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/front_matter_yaml.h"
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

}  // namespace

std::vector<std::string> list_skill_dirs(const fs::path& skills_dir) {
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(skills_dir, error);
  if (error) return names;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    // Probing for the file through the entry covers directories and links to them alike; a stray
    // plain file fails because nothing can lie below it.
    if (is_regular_file_following_links(it->path() / kSkillFileName))
      names.push_back(text::to_valid_utf8(it->path().filename().native()));
  }
  // Directory iteration has no fixed order, and skill_dirs_by_name needs a stable one to settle
  // duplicate names.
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
      // Takes "\r\n" as one break, while a lone "\r" becomes a break too: "a\r\nb\rc" turns into
      // "a\nb\nc".
      if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
    } else {
      text += input[i];
    }
  }
  SkillSplit split;
  if (text.starts_with(kDelimiter)) {
    // The search starts at the break right after the opener, so empty front matter closes as well.
    // In "---\nname: x\n---\nBody" the close is at 11, the front matter is the 7 characters from
    // 4, "name: x", and the body is trimmed from 15 to "Body".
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

std::string skill_name_from_frontmatter(std::string_view dir_name, std::string_view text) {
  const auto split = split_skill_frontmatter(text);
  if (split.parts) {
    const auto document = front_matter::read(split.parts->first);
    const auto* name = document.find("name");
    // Kept exactly as YAML reads it: a quoted name keeps its spaces.
    if (document.shape == front_matter::Shape::kMapping && name != nullptr &&
        name->kind == front_matter::Kind::kText && !name->text.empty())
      return name->text;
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
    // Clearing the text makes the name fall back to the directory, so a skill with an unreadable
    // file is still listed.
    if (!text::is_valid_utf8(text)) text.clear();
    // emplace does not overwrite, which lets the first directory in sorted order keep a name
    // declared twice.
    map.emplace(skill_name_from_frontmatter(dir, text), dir);
  }
  return map;
}

bool is_generated_skill_dir(const fs::path& skills_dir, std::string_view dir_name) {
  // Spares a file read for most names. The prefix alone is not enough: a directory without the
  // marker in its SKILL.md is an ordinary skill.
  if (!dir_name.starts_with(kGeneratedSkillPrefix)) return false;
  const auto text = read_skill_file(skills_dir / std::string(dir_name) / kSkillFileName);
  return text && text::is_valid_utf8(*text) &&
         text->find(kGeneratedSkillMarker) != std::string::npos;
}

bool is_skill_text(std::string_view bytes) {
  // A zero byte is valid UTF-8, so it needs its own test.
  return bytes.find('\0') == std::string_view::npos && text::is_valid_utf8(bytes);
}

}  // namespace quorvel::sandbox
