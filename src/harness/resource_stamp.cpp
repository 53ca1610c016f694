/*
 * Feeds paths and their stat data into one running SHA-256 and returns its hex form as the stamp.
 * `scan_agent_resources` fixes the order of the walk, and the helpers add to the same
 * `StampState`, whose entry count bounds the work. Because the digest depends on order, listings
 * are sorted and the sequence of calls is part of the stamp's meaning: changing it changes the
 * stamp of an unchanged folder. Problems on the file system do not raise errors; a missing path is
 * hashed as missing.
 */
#include "harness/resource_stamp.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/state_file_read.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;

// Exactly 20,000 entries are still within the limit; the next one is over it.
bool over_limit(const StampState& state) { return state.entries > kStampEntryLimit; }

// stat follows links, so a link to a folder is walked like a folder. A failed stat, as on a
// dangling link, reads as "not a folder".
bool folder_at(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool regular_file_at(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool has_metadata(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The paths a settings file names under its resource keys.
std::vector<fs::path> named_resources(const fs::path& settings, const fs::path& base,
                                      const fs::path& home) {
  // A FIFO in a project's ".pi" must not hold the scan up.
  auto text = read_state_file_bytes(settings);
  if (!text || !*text) return {};
  // Parsing without exceptions: malformed JSON comes back as discarded and names nothing, as does
  // a value that is not an object.
  auto value = nlohmann::json::parse(**text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return {};
  std::vector<fs::path> named;
  for (auto key : {"extensions", "skills", "prompts", "packages"}) {
    auto list = value.find(key);
    if (list == value.end() || !list->is_array()) continue;
    for (const auto& element : *list) {
      std::string item;
      if (element.is_string()) {
        item = element.get<std::string>();
      } else if (element.is_object() && element.contains("source") &&
                 element["source"].is_string()) {
        item = element["source"].get<std::string>();
      } else {
        continue;
      }
      std::string_view rest(item);
      // Drops a leading run of "!", "+" and "-", so "!~/x" is followed as "~/x". Text made of
      // these signs alone gives npos, which `min` clamps to the size, leaving it empty.
      rest.remove_prefix(std::min(rest.find_first_not_of("!+-"), rest.size()));
      // An entry with a colon, such as "npm:tool", is not taken as a path on disk.
      if (rest.empty() || rest.find(':') != std::string_view::npos) continue;
      if (rest.starts_with("~/")) {
        named.push_back(home / fs::path(rest.substr(2)));
      } else if (rest.starts_with('/')) {
        named.emplace_back(rest);
      } else {
        // Relative to the folder passed with the settings file: "tools/a" in the project's
        // settings means ".pi/tools/a" under the working folder.
        named.push_back(base / fs::path(rest));
      }
    }
  }
  return named;
}

}  // namespace

void hash_resource_path(StampState& state, const fs::path& path) {
  state.digest.update(path.native());
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    // Content is never read here. An edit shows through size, mtime or ctime, and a file replaced
    // under the same name through its inode.
    state.digest.update(fmt::format(
        "={}:{}:{}:{}.{}:{}.{}", static_cast<unsigned>(info.st_mode & 0xFFFF),
        static_cast<std::uint64_t>(info.st_ino), static_cast<std::uint64_t>(info.st_size),
        static_cast<std::int64_t>(info.st_mtim.tv_sec),
        static_cast<std::int64_t>(info.st_mtim.tv_nsec),
        static_cast<std::int64_t>(info.st_ctim.tv_sec),
        static_cast<std::int64_t>(info.st_ctim.tv_nsec)));
  } else {
    state.digest.update("-");
  }
  // The NUL ends the entry, and since a path cannot contain one, neighbouring entries cannot run
  // together. The explicit length is needed because "\0" alone would make an empty view.
  state.digest.update(std::string_view("\0", 1));
  // Missing paths count towards the limit as well.
  ++state.entries;
}

std::vector<std::pair<fs::path, bool>> list_resource_dir(StampState& state,
                                                         const fs::path& folder) {
  hash_resource_path(state, folder);
  // Hashed by name because the listing below leaves out names that start with a dot.
  for (auto ignore : {".gitignore", ".ignore", ".fdignore"})
    hash_resource_path(state, folder / ignore);
  std::vector<std::pair<fs::path, bool>> listing;
  std::error_code error;
  fs::directory_iterator items(folder, error);
  // An absent or unreadable folder lists as empty; its own entry is already in the digest.
  if (error) return listing;
  for (auto end = fs::directory_iterator(); items != end; items.increment(error)) {
    if (error) break;
    const std::string name = items->path().filename().string();
    if (name.starts_with('.') || name == "node_modules") continue;
    fs::path path = folder / name;
    listing.emplace_back(path, folder_at(path));
  }
  // Directory iteration has no defined order, so without sorting the same folder could give
  // different stamps.
  std::ranges::sort(listing, [](const auto& a, const auto& b) { return a.first < b.first; });
  return listing;
}

void hash_resource_tree(StampState& state, const fs::path& folder, int depth) {
  // Depths 0 to 8 are visited. The bound also ends a walk through links that lead back to a parent
  // folder.
  if (depth > kResourceTreeDepth || over_limit(state)) return;
  for (const auto& [path, folder_item] : list_resource_dir(state, folder)) {
    if (folder_item) {
      hash_resource_tree(state, path, depth + 1);
    } else {
      hash_resource_path(state, path);
    }
  }
}

void hash_skills_dir(StampState& state, const fs::path& folder, int depth) {
  if (depth > kSkillsTreeDepth || over_limit(state)) return;
  // Listed before the SKILL.md test so that the folder and its ignore files enter the digest in
  // both cases.
  auto listing = list_resource_dir(state, folder);
  if (regular_file_at(folder / "SKILL.md")) {
    hash_resource_path(state, folder / "SKILL.md");
    // A folder with its own SKILL.md is one skill, so nothing below it is walked.
    return;
  }
  for (const auto& [path, folder_item] : listing) {
    if (folder_item) hash_skills_dir(state, path, depth + 1);
  }
}

void hash_resource_dir(StampState& state, const fs::path& folder) {
  hash_resource_tree(state, folder / "extensions", 0);
  hash_skills_dir(state, folder / "skills", 0);
  for (const auto& [path, ignored] : list_resource_dir(state, folder / "prompts")) {
    hash_resource_path(state, path);
  }
  hash_resource_path(state, folder / "npm" / "package.json");
  hash_resource_path(state, folder / "npm" / "package-lock.json");
  for (const auto& [path, folder_item] : list_resource_dir(state, folder / "git")) {
    if (!folder_item) continue;
    // Files git rewrites on checkout, fetch or staging, which reveal a changed clone without
    // walking its tree.
    for (auto name : {"HEAD", "FETCH_HEAD", "index"})
      hash_resource_path(state, path / ".git" / name);
  }
}

std::optional<std::string> scan_agent_resources(const fs::path& pi, const fs::path& agent,
                                                const fs::path& home, const fs::path& cwd) {
  StampState state;
  hash_resource_path(state, pi);
  hash_resource_path(state, agent / "settings.json");
  hash_resource_path(state, agent / "trust.json");
  hash_resource_dir(state, agent);
  const fs::path project = cwd / ".pi";
  hash_resource_path(state, project / "settings.json");
  hash_resource_dir(state, project);
  // Climbs from the working folder to the first one holding a ".git" of any kind, or to the file
  // system root. Skills are hashed before that test, so the repository root's own are included.
  for (fs::path folder = cwd;;) {
    hash_skills_dir(state, folder / ".agents" / "skills", 0);
    hash_resource_path(state, folder / ".git");
    if (has_metadata(folder / ".git")) break;
    fs::path parent = folder.parent_path();
    // The root is its own parent, and a relative path runs out to an empty one; either ends the
    // climb.
    if (parent.empty() || parent == folder) break;
    folder = std::move(parent);
  }
  hash_skills_dir(state, home / ".agents" / "skills", 0);
  for (const auto& [settings, base] :
       {std::pair{agent / "settings.json", agent}, std::pair{project / "settings.json", project}}) {
    for (const auto& named : named_resources(settings, base, home))
      hash_resource_tree(state, named, 0);
  }
  // Past the limit the walks return early, so the digest covers just a part and must not be used
  // as a stamp.
  if (over_limit(state)) return std::nullopt;
  return hash::to_hex(state.digest.finish());
}

}  // namespace quorvel::harness
