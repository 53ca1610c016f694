// The rules every skill operation shares: which entries of a skills folder
// are skills (a directory, or a link to one, holding a regular "SKILL.md"),
// the split of a SKILL.md into front matter and body, a skill's name, the
// skills the application generated, and what counts as text.
//
// Threads: any; the folder functions block on the file system and never
// fail: what cannot be read counts as absent.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::sandbox {

inline constexpr std::string_view kSkillFileName = "SKILL.md";
inline constexpr std::string_view kWorkspaceIndexSkillDir = "workspace-index";
inline constexpr std::string_view kGeneratedSkillPrefix = "quorvel-";
inline constexpr std::string_view kGeneratedSkillMarker = "<!-- generated-by: quorvel -->";
inline constexpr std::string_view kSkillsLogTarget = "qib_lib::sandbox::skills";

// Skill name -> directory name.
using SkillNameMap = std::map<std::string, std::string>;

// The skill directories' names in byte order; a folder that cannot be read
// gives none.
std::vector<std::string> list_skill_dirs(const std::filesystem::path& skills_dir);

struct SkillSplit {
  // Set when the text opens with "---" and closes it with "\n---".
  std::optional<std::pair<std::string, std::string>> parts;  // front matter, body
  std::string normalised;  // without leading BOMs, line ends as "\n"
};
SkillSplit split_skill_frontmatter(std::string_view text);

// The front matter's `name` when YAML reads it as a non-empty string (kept
// as read, not trimmed), else `dir_name`.
std::string skill_name_from_frontmatter(std::string_view dir_name, std::string_view text);

// Two directories declaring one name: the first in byte order keeps it.
SkillNameMap skill_dirs_by_name(const std::filesystem::path& skills_dir);

bool is_generated_skill_dir(const std::filesystem::path& skills_dir, std::string_view dir_name);

// No zero byte, and valid UTF-8.
bool is_skill_text(std::string_view bytes);

// The whole file, or none when it cannot be read.
std::optional<std::string> read_skill_file(const std::filesystem::path& path);

}  // namespace quorvel::sandbox
