// A "/skill:" prompt to a cloud task whose task did not receive the skill:
// the skill's SKILL.md body is put into the prompt itself, wrapped in a
// skill element that says where its other files would be, and the caller
// learns whether the skill needs access only this machine has.
//
// Threads: any worker; reads the skills folder, shares nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kSkillPromptPrefix = "/skill:";
inline constexpr std::string_view kCloudSkillsRoot = "/home/agent/.agents/skills";
inline constexpr std::uintmax_t kMaxPromptSkillBytes = 262'144;

struct SkillPromptExpansion {
  std::string prompt;
  std::string skill_name;
  bool needs_this_machine = false;
};

// None means: send the prompt unchanged (a SKILL.md too large for a prompt
// is logged here); an error, that the named skill is here but could not be
// put in (the prompt then goes unchanged too, and the caller says why).
// `carried` is none when the session has no record of the skills its task
// carries. `location_root` is where the agent finds the skills folder: the
// cloud task's by default, the folder itself for an agent on this machine.
Result<std::optional<SkillPromptExpansion>> expand_skill_prompt(
    std::string_view prompt, const std::filesystem::path& skills_dir,
    const std::optional<std::set<std::string>>& carried,
    std::string_view location_root = kCloudSkillsRoot);

}  // namespace quorvel::sandbox
