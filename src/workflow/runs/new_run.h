// A start's run before it is stored: its first values and plan sentence,
// the lane the intake reading gives it, the classifier-off mark, and the
// user's own words collected from the session's events.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "events/agent_event.h"
#include "workflow/records/workflow_run.h"
#include "workflow/runs/start_input.h"

namespace quorvel::workflow {

// Names the classifier as Settings does, where it is switched back on.
inline constexpr std::string_view kClassifierOffClause =
    "; the intake classifier is off (Settings \xE2\x86\x92 Workflow intake), so the host's own "
    "checks run and the classifier's readings (contract screen, block triage, worker "
    "supervision, summary check) do not";

WorkflowRun new_workflow_run(const std::string& session_id, const std::string& workspace,
                             bool sandbox, const StartInput& start, const WorkflowSpec& definition,
                             const std::string& driver, const nlohmann::json& snapshot,
                             std::uint64_t now_ms);

void apply_intake_route(WorkflowRun& run, const Intake& intake);
void mark_classifier_off(WorkflowRun& run);
void drop_goal_from_user_turns(WorkflowRun& run);

// The user's messages and card answers of the session's own agent, oldest
// first, at most 12 and 8,000 characters in all (one long entry is kept),
// each cut at 2,000 characters.
std::vector<std::string> collect_user_words(const std::vector<events::AgentEvent>& events);

}  // namespace quorvel::workflow
