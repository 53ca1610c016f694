// The repository settings view: for one project, the skills and extension
// hooks the agent will find — the project's own skills, the user's skills,
// the project's hooks and the user's hooks — gathered from six folders at
// once. It only reads; nothing is cached, every call reads the folders
// afresh.
//
// Reading a skills folder, the user's skills folder and the agent's own
// directory belong to other areas and come in as `RepoSettingsSources`.
//
// Threads: any worker thread; the listings block on the file system.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/shell/shell.h"

namespace quorvel::settings {

inline constexpr std::string_view kNoHomeDirectory = "no home directory";
inline constexpr std::string_view kHookDescription = "Extension pi loads as a lifecycle hook.";
// The source of a skill the application generated.
inline constexpr std::string_view kGeneratedSkillSource = "quorvel";

struct SkillRow {
  std::string name;
  std::string description;
  std::string path;
  std::string source;  // "quorvel", "project" or "user"
  bool symlink = false;
};

struct HookRow {
  std::string name;
  std::string path;
  std::string description;
};

struct RepoSettingsSources {
  // The skill rows of one folder; a missing or unreadable folder gives none.
  std::function<std::vector<SkillRow>(const std::filesystem::path&)> read_skill_summary;
  // The user's skills folder; none when the home directory is unknown.
  // Empty: ".agents/skills" in the user's home.
  std::function<std::optional<std::filesystem::path>()> user_skills_dir;
  // The agent's own directory, made when missing. Empty or failing: its
  // skills and extensions count as absent.
  std::function<Result<std::filesystem::path>()> pi_agent_dir;
};

// The ".ts" files of a folder (not ".d.ts"), sorted by name; a missing or
// unreadable folder gives none, a failing listing what it gathered.
std::vector<HookRow> list_extension_hooks(const std::optional<std::filesystem::path>& folder);

// The first list's rows, then the second's, without a repeated path; sorted
// by name, equal names in that order.
std::vector<SkillRow> merge_skill_lists(std::vector<SkillRow> first, std::vector<SkillRow> second);

shell::Json serialize_skill_entry(const std::vector<SkillRow>& rows);
shell::Json serialize_hook_rows(const std::vector<HookRow>& rows);

// The last component when it is a plain name, else the path as given.
std::string repo_display_name(const std::string& path);

// The `RepoSettings` object; fails only with "no home directory".
Result<shell::Json> repo_settings(const std::string& path, const RepoSettingsSources& sources);

}  // namespace quorvel::settings
