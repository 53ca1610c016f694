#include "harness/orchestration_prompt.h"

namespace quorvel::harness {

const std::string_view kOrchestrationPreamble =
    "The following orchestration skills are already loaded for this session. Their complete "
    "instructions remain in system context on follow-up prompts and fresh context windows. Do "
    "not read their SKILL.md files or repeat an applicability announcement on each prompt. Reuse "
    "these instructions for each new substantive goal; each goal still needs its own host "
    "workflow run, and a follow-up after a completed or blocked run is a new goal. Loading a "
    "skill does not start, resume, or complete a run. quorvel refreshes this snapshot when the "
    "worker restarts, including after a model change.";

OrchestrationPrompt orchestration_skills_prompt(const std::optional<std::string>& model_reference,
                                                const std::vector<WorkflowSeat>& workflows,
                                                const SkillRenderer& render) {
  OrchestrationPrompt prompt;
  for (const auto& workflow : workflows)
    prompt.seats.emplace_back(workflow.name, workflow.reference());
  if (!model_reference || !render) return prompt;
  std::vector<std::string> skills;
  for (const auto& workflow : workflows) {
    if (workflow.reference() != *model_reference) continue;
    auto skill = render(workflow);
    if (!skill) break;
    skills.push_back(std::move(*skill));
  }
  if (skills.empty()) return prompt;
  prompt.text = std::string(kOrchestrationPreamble);
  for (const auto& skill : skills) prompt.text += "\n\n" + skill;
  return prompt;
}

}  // namespace quorvel::harness
