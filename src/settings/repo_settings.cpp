#include "settings/repo_settings.h"

#include <algorithm>
#include <system_error>

#include "base/app_data_dir.h"
#include "base/text.h"
#include "platform/runtime/bounded_pool.h"

namespace quorvel::settings {
namespace {

namespace fs = std::filesystem;
using shell::Json;

constexpr std::string_view kHookSuffix = ".ts";
constexpr std::string_view kDeclarationSuffix = ".d.ts";

bool is_hook_file_name(std::string_view name) {
  return text::is_valid_utf8(name) && name.size() >= kHookSuffix.size() &&
         name.ends_with(kHookSuffix) && !name.ends_with(kDeclarationSuffix);
}

// Up to the last "."; a name whose only "." leads keeps the whole name.
std::string hook_name(const std::string& file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

std::optional<fs::path> default_user_skills_dir() {
  auto home = user_home_dir();
  if (!home) return std::nullopt;
  return *home / ".agents" / "skills";
}

std::vector<SkillRow> read_skills(const RepoSettingsSources& sources,
                                  const std::optional<fs::path>& folder) {
  if (!folder || !sources.read_skill_summary) return {};
  return sources.read_skill_summary(*folder);
}

}  // namespace

std::vector<HookRow> list_extension_hooks(const std::optional<fs::path>& folder) {
  std::vector<HookRow> rows;
  if (!folder) return rows;
  std::error_code error;
  fs::directory_iterator entries(*folder, error);
  // A failure on the next entry ends the listing with what was gathered.
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    std::string file_name = entries->path().filename().string();
    if (!is_hook_file_name(file_name)) continue;
    rows.push_back({hook_name(file_name), text::to_valid_utf8(entries->path().string()),
                    std::string(kHookDescription)});
  }
  std::ranges::stable_sort(rows, {}, &HookRow::name);
  return rows;
}

std::vector<SkillRow> merge_skill_lists(std::vector<SkillRow> first, std::vector<SkillRow> second) {
  std::vector<SkillRow> merged;
  merged.reserve(first.size() + second.size());
  auto take = [&](std::vector<SkillRow>& rows) {
    for (auto& row : rows) {
      bool seen =
          std::ranges::any_of(merged, [&](const SkillRow& r) { return r.path == row.path; });
      if (!seen) merged.push_back(std::move(row));
    }
  };
  take(first);
  take(second);
  std::ranges::stable_sort(merged, {}, &SkillRow::name);
  return merged;
}

Json serialize_skill_entry(const std::vector<SkillRow>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) {
    Json item = Json::object();
    item["name"] = row.name;
    item["description"] = row.description;
    item["path"] = row.path;
    item["source"] = row.source;
    item["symlink"] = row.symlink;
    out.push_back(std::move(item));
  }
  return out;
}

Json serialize_hook_rows(const std::vector<HookRow>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) {
    Json item = Json::object();
    item["name"] = row.name;
    item["path"] = row.path;
    item["description"] = row.description;
    out.push_back(std::move(item));
  }
  return out;
}

std::string repo_display_name(const std::string& path) {
  // The last component, with "." and a trailing separator not counting as one.
  std::optional<fs::path> last;
  for (const auto& part : fs::path(path)) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == ".." || *last == fs::path(path).root_directory()) return path;
  return text::to_valid_utf8(last->string());
}

Result<Json> repo_settings(const std::string& path, const RepoSettingsSources& sources) {
  const std::string name = repo_display_name(path);
  auto user_skills =
      sources.user_skills_dir ? sources.user_skills_dir() : default_user_skills_dir();
  if (!user_skills) return fail(std::string(kNoHomeDirectory));
  std::optional<fs::path> agent_dir;
  if (sources.pi_agent_dir) {
    if (auto dir = sources.pi_agent_dir()) agent_dir = *dir;
  }
  auto under_agent = [&](const char* folder) -> std::optional<fs::path> {
    if (!agent_dir) return std::nullopt;
    return *agent_dir / folder;
  };
  const fs::path project(path);

  auto skills_at = [&](std::optional<fs::path> folder) {
    return runtime::in_fanout([&sources, folder] { return read_skills(sources, folder); });
  };
  auto hooks_at = [](std::optional<fs::path> folder) {
    return runtime::in_fanout([folder] { return list_extension_hooks(folder); });
  };
  auto project_agents = skills_at(project / ".agents" / "skills");
  auto project_pi = skills_at(project / ".pi" / "skills");
  auto user_home = skills_at(*user_skills);
  auto user_agent = skills_at(under_agent("skills"));
  auto project_hooks = hooks_at(project / ".pi" / "extensions");
  auto user_hooks = hooks_at(under_agent("extensions"));

  auto project_skills = merge_skill_lists(project_agents.get(), project_pi.get());
  for (auto& row : project_skills) {
    if (row.source != kGeneratedSkillSource) row.source = "project";
  }
  auto user_skill_rows = merge_skill_lists(user_home.get(), user_agent.get());

  Json out = Json::object();
  out["path"] = path;
  out["name"] = name;
  out["projectSkills"] = serialize_skill_entry(project_skills);
  out["userSkills"] = serialize_skill_entry(user_skill_rows);
  out["projectHooks"] = serialize_hook_rows(project_hooks.get());
  out["userHooks"] = serialize_hook_rows(user_hooks.get());
  return out;
}

}  // namespace quorvel::settings
