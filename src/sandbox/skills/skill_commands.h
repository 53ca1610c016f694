// The skills commands of the interface: `skills_list` (the user's skills),
// `cloud_skills` and `set_cloud_skills` (which of them go with a project's
// cloud tasks) and `cloud_task_missing_skills` (what a running cloud
// session's task did not receive).
//
// Threads: the commands run on the worker pool.
#pragma once

#include <vector>

#include "platform/command/command.h"
#include "sandbox/skills/cloud_skill_choice.h"

namespace quorvel::sandbox {

void add_skill_commands(std::vector<command::Command>& commands, SkillSources sources);

}  // namespace quorvel::sandbox
