/*
 * Turns a skills folder into rows for the settings: the folder is walked one level deep, each
 * entry's skill file is read whole, and that one text serves both the front-matter parse and the
 * search for the generated marker. Missing or malformed front matter does not drop a skill, since
 * name and description each have their own fallback.
 */
#include "harness/skill_summary.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/front_matter_yaml.h"
#include "base/text.h"
#include "harness/agent_files.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::optional<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // An empty file sets the fail bit on `bytes`, not on `in`, so it comes back as empty text and
  // its skill still gets a row.
  if (in.bad()) return std::nullopt;
  std::string text = std::move(bytes).str();
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string path_text(const fs::path& path) { return text::to_valid_utf8(path.string()); }

}  // namespace

std::optional<SkillFrontMatter> read_skill_front_matter(std::string_view text) {
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  const auto lines = front_matter::lines_of(text);
  if (lines.empty() || text::trim(lines[0]) != "---") return std::nullopt;
  // The search starts at the second line so the opening "---" cannot close itself. For "---",
  // "name: a", "---", "body" it stops at index 2 and the YAML is "name: a".
  auto close = std::find_if(lines.begin() + 1, lines.end(),
                            [](std::string_view line) { return text::trim(line) == "---"; });
  if (close == lines.end()) return std::nullopt;
  std::string yaml;
  for (auto line = lines.begin() + 1; line != close; ++line) {
    yaml += *line;
    yaml += '\n';
  }
  const auto document = front_matter::read(yaml);
  // An empty block passes and gives a result with both fields unset.
  if (document.shape != front_matter::Shape::kMapping &&
      document.shape != front_matter::Shape::kEmpty)
    return std::nullopt;
  SkillFrontMatter front;
  auto take = [&](const char* key) -> std::optional<std::string> {
    const auto* value = document.find(key);
    // A list or other non-text value counts as absent, so the caller's fallback applies.
    if (value == nullptr || value->kind != front_matter::Kind::kText) return std::nullopt;
    return std::string(text::trim(value->text));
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
    // Kept apart from `error`, so a failed link query only reads as "not a link" and does not end
    // the listing.
    std::error_code link_error;
    const bool symlink = entry.is_symlink(link_error) && !link_error;
    const fs::path file = entry.path() / kSkillFileName;
    const auto text = read_utf8_file(file);
    // Also passes over plain files in the folder, since no skill file can be opened beneath them.
    if (!text) continue;
    const auto front = read_skill_front_matter(*text);
    settings::SkillRow row;
    row.name = front && front->name ? *front->name : path_text(entry.path().filename());
    row.description = front && front->description ? *front->description : std::string();
    row.path = path_text(file);
    // The marker counts anywhere in the file, not just in the front matter.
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
