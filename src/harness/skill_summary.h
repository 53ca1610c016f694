// The skills found directly inside a skills folder: for each entry whose
// "SKILL.md" reads as UTF-8 text, its front-matter name and description,
// the file's path, whether the application generated it (the marker) and
// whether the entry is a symbolic link. The front matter is the block
// between a first line "---" and the next such line, read as a flat YAML
// mapping of the kind skill files carry; only text values count.
//
// Threads: any; blocks on the file system. Keeps no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/repo_settings.h"

namespace quorvel::harness {

struct SkillFrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
};

// None when there is no opening or closing "---" line or the block does not
// read as a flat mapping. Leading byte-order marks and "\r" before "\n" are
// dropped.
std::optional<SkillFrontMatter> read_skill_front_matter(std::string_view text);

// Sorted by name in byte order, equal names in listing order. A folder that
// cannot be listed gives none; unreadable entries are left out.
std::vector<settings::SkillRow> read_skill_summary(const std::filesystem::path& folder);

}  // namespace quorvel::harness
