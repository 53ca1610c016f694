// The interface's workflow definition commands: `workflow_create` stores a
// user definition (a new one, or one replacing the definition of its name),
// `workflow_remove` deletes one, `workflow_reset` drops the user's copy of a
// built-in, `workflow_set_enabled` switches a workflow on or off and
// `workflows_list` gives the roster. Every check runs before anything is
// written; each change of "workflows.json" is one read-change-save under the
// definitions lock, with its conflict test inside it. The skills follow at
// once: a create places its workflow's skill and agent files before the
// save, a remove sends them to the Trash before it, and every change then
// brings the placed skills in line with the armed workflows.
//
// Threads: the bodies block on the disk; the commands run them as tasks on
// the worker pool.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"
#include "workflow/engine/definitions.h"
#include "workflow/skills/workflow_skills.h"

namespace quorvel::workflow::engine {

inline constexpr std::string_view kSavedMissing =
    "the workflow just saved is missing from the roster";
inline constexpr std::string_view kSwitchedMissing =
    "the workflow just switched is missing from the roster";

struct DefinitionPlaces {
  std::filesystem::path orchestration_dir;
  // The user's skills directory, the named-agents folder and the Trash.
  skills::SkillPlaces skills;
  // The providers with a sign-in; none when that is not known.
  std::optional<std::set<std::string>> signed_in;
};

Result<OrderedJson> create_workflow(const DefinitionPlaces& places, const OrderedJson& argument,
                                    const std::vector<CatalogueModel>& catalogue);
Result<void> remove_workflow(const DefinitionPlaces& places, std::string_view name);
Result<void> reset_workflow(const DefinitionPlaces& places, std::string_view name);
Result<OrderedJson> set_workflow_enabled(const DefinitionPlaces& places, std::string_view name,
                                         bool enabled);
Result<OrderedJson> list_workflows(const DefinitionPlaces& places);

// Places the skills of the armed workflows and retires the others' (see
// `sync_workflow_skills`). Never fails: problems are logged, and while the
// definitions file cannot be read nothing is placed or retired.
void refresh_workflow_skills(const DefinitionPlaces& places);

struct DefinitionSources {
  std::function<Result<DefinitionPlaces>()> places;
  std::function<std::vector<CatalogueModel>()> catalogue;  // none: an empty catalogue
};
void add_definition_commands(std::vector<command::Command>& commands, DefinitionSources sources);

}  // namespace quorvel::workflow::engine
