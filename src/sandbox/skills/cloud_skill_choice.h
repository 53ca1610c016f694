// Which of the user's skills go with a project's cloud tasks. Without a
// saved choice, rules pick a default set; the user can save an explicit
// list per project in "cloud-skills.json" of the application data folder.
// The skills the system itself needs ("workspace-index" and the generated
// ones) always go.
//
// Threads: any worker; every function blocks on the file system. Saves are
// serialised by one process-wide lock; readers see the old or the new file
// whole.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/shell/shell.h"
#include "projects/workspaces/workspace_registry.h"
#include "settings/repo_settings.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kCloudSkillsFileName = "cloud-skills.json";
inline constexpr std::string_view kMacOnlySkillPrefix = "tovask-";

enum class CloudSkillReason { kAlways, kNamed, kWorkspace, kChosen, kGeneral };
std::string_view cloud_skill_reason_word(CloudSkillReason reason);

struct CloudSkillRow {
  std::string name;  // the directory name
  std::string description;
  std::optional<CloudSkillReason> reason;  // set exactly when chosen
  bool chosen() const { return reason.has_value(); }
};

struct CloudSkillRows {
  std::vector<CloudSkillRow> skills;
  bool custom = false;
};

// Where the choice reads from; each empty member means the application's.
struct SkillSources {
  std::function<std::optional<std::filesystem::path>()> user_skills_dir;
  std::function<std::vector<settings::SkillRow>(const std::filesystem::path&)> read_skill_summary;
  std::function<Result<std::filesystem::path>()> app_data_dir;
  std::optional<projects::WorkspaceEnv> workspaces;
};

using CloudSkillChoices = std::map<std::string, std::vector<std::string>>;

Result<std::filesystem::path> cloud_skills_file_path(const SkillSources& sources);
// A missing, blank or unreadable file gives no choices (the last with a
// warning); only a failure to read an existing file is an error.
Result<CloudSkillChoices> read_cloud_skill_choices(const SkillSources& sources);
// The canonical project path, or the path as given when it cannot be resolved.
std::string cloud_skill_project_key(std::string_view project_path);

std::map<std::string, CloudSkillReason> default_cloud_skill_reasons(
    const std::filesystem::path& skills_dir, const std::filesystem::path& project_dir,
    const std::optional<std::filesystem::path>& corpus_skill_path);

Result<CloudSkillRows> build_cloud_skill_bundle(std::string_view project_path,
                                                const std::filesystem::path& skills_dir,
                                                const SkillSources& sources);
// The same with the user's skills folder; "no home directory" without one.
Result<CloudSkillRows> cloud_skill_rows(std::string_view project_path, const SkillSources& sources);

// Saves `names` for the project (none returns it to the default) and gives
// the rows after the change. Names are checked before anything is read.
Result<CloudSkillRows> set_cloud_skills(std::string_view project_path,
                                        const std::optional<std::vector<std::string>>& names,
                                        const SkillSources& sources);

// The Mac's skill names that the session's cloud task did not receive;
// none for a session without a record of carried skills.
Result<std::vector<std::string>> cloud_task_missing_skills(std::string_view session_id,
                                                           const SkillSources& sources);

shell::Json serialize_cloud_skill_rows(const CloudSkillRows& rows);

}  // namespace quorvel::sandbox
