/*
 * Converts the raw listing of refs into entries and those into JSON. parse_ref_listing reads each
 * line as NUL-separated fields, and assemble_git_refs adds HEAD or hands on the listing's error.
 */
#include "git/references.h"

#include <utility>

namespace quorvel::git {
namespace {

// Empty parts are kept, which the field count relies on: "a\0\0b" gives three parts, and an empty
// text gives one empty part. The parts are views into text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

nlohmann::ordered_json to_json(const GitRefEntry& entry) {
  return {{"sha", entry.sha}, {"name", entry.name}, {"kind", entry.kind}};
}

nlohmann::ordered_json to_json(const std::vector<GitRefEntry>& entries) {
  auto json = nlohmann::ordered_json::array();
  for (const auto& entry : entries) json.push_back(to_json(entry));
  return json;
}

std::vector<GitRefEntry> parse_ref_listing(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kFolders[] = {
      {"refs/heads/", "branch"}, {"refs/remotes/", "remote"}, {"refs/tags/", "tag"}};
  std::vector<GitRefEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto fields = split(line, '\0');
    if (fields.size() != 3) continue;
    for (const auto& [prefix, kind] : kFolders) {
      if (!fields[2].starts_with(prefix)) continue;
      // The peeled name is filled for an annotated tag only, where it is the object the tag points
      // to; otherwise the first field is used. Cutting the prefix turns refs/remotes/origin/main
      // into origin/main.
      entries.push_back({std::string(fields[1].empty() ? fields[0] : fields[1]),
                         std::string(fields[2].substr(prefix.size())), std::string(kind)});
      break;
    }
  }
  return entries;
}

Result<std::vector<GitRefEntry>> assemble_git_refs(const Result<std::string>& listing,
                                                   const std::optional<std::string>& head) {
  if (!listing) return std::unexpected(listing.error());
  auto entries = parse_ref_listing(*listing);
  // An unresolved HEAD, as in a repository without commits, is left out and is not an error.
  if (head) entries.push_back({*head, "HEAD", "head"});
  return entries;
}

}  // namespace quorvel::git
