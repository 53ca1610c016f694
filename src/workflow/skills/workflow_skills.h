// The files through which an agent learns about the workflows: one skill
// per armed workflow ("quorvel-{name}/SKILL.md" in the user's skills
// directory, carrying the generated-by marker) and six named-agent files
// per workflow ("{name}-plan.md" ... "{name}-judge.md" in the orchestration
// "agents" folder), placed and retired so that only armed workflows have a
// skill, and only workflows in force keep their agent files. A directory
// the user made under a skill's name is never written or retired; retired
// files go to the Trash.
//
// Threads: rendering is pure; the rest blocks on the file system (call it
// off the main thread). No lock: each file write is atomic.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "workflow/records/contract.h"

namespace quorvel::workflow::skills {

// The SKILL.md text of a workflow.
std::string render_workflow_skill(const WorkflowSpec& spec);
// The six named-agent files of a workflow, (file name, text), in the order
// plan, critic, escalate, worker, retry, judge.
std::vector<std::pair<std::string, std::string>> render_agent_files(const WorkflowSpec& spec);

struct SkillPlaces {
  std::filesystem::path skills_dir;  // the user's skills directory
  std::filesystem::path agents_dir;  // the named-agents folder
  // Where retired files go; the desktop Trash unless a test says otherwise.
  std::function<Result<void>(const std::filesystem::path&)> move_to_trash;
};

// "quorvel-{name}" in the skills directory.
std::filesystem::path workflow_skill_dir(const SkillPlaces& places, std::string_view name);

// Whether `dir` is free for a generated skill: nothing there, or a
// directory whose SKILL.md carries the marker.
bool is_generated_skill(const std::filesystem::path& dir);

// Moves a skill directory or agent file to the Trash; nothing there is no error.
Result<void> retire_skill_path(const SkillPlaces& places, const std::filesystem::path& path);

struct PlacedWorkflow {
  std::filesystem::path skill_file;
  std::vector<std::string> agents;
};
// The skill and the agent files of one workflow; nothing of it is written
// when its skill directory is the user's.
Result<PlacedWorkflow> write_workflow_skill(const SkillPlaces& places, const WorkflowSpec& spec);

// Retires the workflow's agent files (the six of today and two of earlier
// layouts) whose names are not in `keep`; stops at the first failure.
Result<void> prune_agent_files(const SkillPlaces& places, std::string_view workflow_name,
                               const std::vector<std::string>& keep);

// Places the skills of `armed` and retires every generated skill of another
// name, with its agent files once the name is not in `names_in_force`.
// Never fails; problems are logged.
void sync_workflow_skills(const SkillPlaces& places, const std::vector<WorkflowSpec>& armed,
                          const std::vector<std::string>& names_in_force);

}  // namespace quorvel::workflow::skills
