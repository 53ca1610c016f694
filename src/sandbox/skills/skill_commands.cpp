/*
 * Registers the skills commands and turns their results into JSON. Each handler passes its
 * arguments to the matching function with the captured sources, and a failure there is returned as
 * the command's own error.
 */
#include "sandbox/skills/skill_commands.h"

#include <algorithm>
#include <optional>
#include <string>

namespace quorvel::sandbox {
namespace {

// Shared by all four commands because each may block on the file system.
constexpr command::CommandStyle kTask{command::CommandKind::kAsynchronous};

Result<shell::Json> skills_list(const SkillSources& sources) {
  const auto dir = sources.user_skills_dir ? sources.user_skills_dir() : std::nullopt;
  if (!dir) return fail(std::string(settings::kNoHomeDirectory));
  auto rows = sources.read_skill_summary ? sources.read_skill_summary(*dir)
                                         : std::vector<settings::SkillRow>{};
  // The stable sort leaves skills of equal name in the order the reader returned them.
  std::ranges::stable_sort(rows, {}, &settings::SkillRow::name);
  return settings::serialize_skill_entry(rows);
}

}  // namespace

void add_skill_commands(std::vector<command::Command>& commands, SkillSources sources) {
  using namespace command::arg;
  // Each handler captures its own copy of the sources, so the commands stay valid after this
  // function and its parameter are gone.
  commands.push_back(
      command::make_command("skills_list", kTask, [sources] { return skills_list(sources); }));
  commands.push_back(command::make_command(
      "cloud_skills", kTask,
      [sources](const std::string& path) -> Result<shell::Json> {
        return serialize_cloud_skill_rows(QV_TRY(cloud_skill_rows(path, sources)));
      },
      text("path")));
  commands.push_back(command::make_command(
      "set_cloud_skills", kTask,
      [sources](const std::string& path,
                const std::optional<std::vector<std::string>>& names) -> Result<shell::Json> {
        // When names is absent the saved choice is erased; an empty list is saved as a choice of
        // its own.
        return serialize_cloud_skill_rows(QV_TRY(set_cloud_skills(path, names, sources)));
      },
      text("path"), optional_texts("names")));
  commands.push_back(command::make_command(
      "cloud_task_missing_skills", kTask,
      [sources](const std::string& session_id) -> Result<shell::Json> {
        return shell::Json(QV_TRY(cloud_task_missing_skills(session_id, sources)));
      },
      text("sessionId")));
}

}  // namespace quorvel::sandbox
