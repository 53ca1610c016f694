// What a "start" request asks for, and the refusals that need nothing but
// the request and the workflows in force: the start input as decoded, an
// analysis nobody asked for, the issue rules, an unknown workflow name.
//
// Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/records/contract.h"

namespace quorvel::workflow {

inline constexpr std::string_view kStartTakesGoal =
    "quorvel did not start the workflow: a start takes goal, and optionally workflow (the "
    "default workflow when left out), analysis and investigationRequest, and nothing else. To "
    "resume a paused run, send runId alone.";
inline constexpr std::string_view kStartNeedsGoal =
    "quorvel did not start the workflow: a start needs a goal, the complete outcome in the user's "
    "terms. To resume a paused run, send runId alone.";
inline constexpr std::string_view kUnrequestedAnalysis =
    "quorvel did not start the analysis: a read-only investigation fans out several readers and "
    "spends their tokens, so it runs only when the user asked for one. Put the user's own words "
    "asking for the investigation in investigationRequest. For a change, start the run with "
    "analysis unset; the plan seat does the discovery. For a question a few reads can answer, "
    "answer it yourself with read, grep, find and ls. When unsure, ask the user before fanning "
    "out.";
inline constexpr std::string_view kUnboundedGoal = "Workflow needs a bounded, nonempty goal";
inline constexpr std::size_t kMaxGoalBytes = 64'000;

struct StartInput {
  std::string workflow = "default";  // trimmed; never empty
  std::string goal;                  // as sent
  bool hard = false;
  bool analysis = false;
  std::optional<std::string> investigation_request;
  std::optional<TriageIssue> issue;
};

// An object (unknown keys refused, "goal" required) or an array in field
// order (two to six elements).
Result<StartInput> decode_start_input(const nlohmann::json& value);
// The sentence a start gets when its input does not decode, chosen by the
// raw "goal" of the request's "start".
std::string_view start_decoding_refusal(const nlohmann::json& start);

std::optional<std::string> refuse_unrequested_analysis(const StartInput& start,
                                                       bool entry_is_command, bool writes_allowed);
const WorkflowSpec* find_workflow_by_name(const std::vector<WorkflowSpec>& workflows,
                                          std::string_view name);
std::optional<std::string> check_issue_workflow(const WorkflowSpec& definition, bool has_issue,
                                                bool analysis, bool entry_is_command);
std::string describe_missing_workflow(std::string_view name,
                                      const std::vector<WorkflowSpec>& workflows);

}  // namespace quorvel::workflow
