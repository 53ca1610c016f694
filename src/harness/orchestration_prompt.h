// The system text that preloads the orchestration skills of the workflows
// whose root seat runs on the session's own model, so that the agent uses
// them without reading their SKILL.md again.
//
// Threads: pure (the renderer is the caller's).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::harness {

extern const std::string_view kOrchestrationPreamble;

// A workflow in force as the prompt reads it.
struct WorkflowSeat {
  std::string name;
  std::string title;
  std::string root_provider;
  std::string root_model;
  // (provider, model) of every seat the definition lists, the root's included.
  std::vector<std::pair<std::string, std::string>> seat_models;
  std::string reference() const { return root_provider + "/" + root_model; }
};

struct OrchestrationPrompt {
  // Empty when no workflow's skill applies.
  std::string text;
  // Every workflow in force with its root seat reference.
  std::vector<std::pair<std::string, std::string>> seats;
};

// The skill text of a workflow, or none when it cannot be rendered; the
// rendered list stops at the first that cannot.
using SkillRenderer = std::function<std::optional<std::string>(const WorkflowSeat&)>;

OrchestrationPrompt orchestration_skills_prompt(const std::optional<std::string>& model_reference,
                                                const std::vector<WorkflowSeat>& workflows,
                                                const SkillRenderer& render);

}  // namespace quorvel::harness
