// The investigations of a read-only analysis run: the plan of one to four
// investigations, the reader branches of each research attempt (settled
// readers carried, unsettled ones resumed, failed ones afresh), and the
// acceptance of the plan, research and synthesis step results: workspace
// check, model receipts, usage totals, one automatic rerun, the shared pool
// pause and the answer.
//
// Runs inside the engine's transition of one run, on the value it is given;
// no locks, no input or output. Pure apart from new ids and the clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "workflow/records/workflow_run.h"

namespace quorvel::workflow::stages {

inline constexpr std::uint64_t kPoolExtensionTokens = 500000;

// The JSON a seat's reply carries; a fenced json block is accepted.
Result<nlohmann::json> parse_step_json(std::string_view text);

// The run becomes blocked with `reason`; the last attempt's unsettled
// branches end "interrupted".
void block_run(WorkflowRun& run, std::string reason, std::uint64_t now_ms);

// Branches of the last attempt whose id no earlier research attempt holds.
std::vector<WorkflowBranch> dedupe_attempt_branches(const std::vector<WorkflowAttempt>& attempts);

// Input, output and cache-write tokens of every attempt, saturating.
std::uint64_t usage_token_total(const std::vector<WorkflowAttempt>& attempts);

// Pauses the run for the user's choice once the shared pool is spent.
void check_reader_pool(WorkflowRun& run, const std::vector<std::string>& ids);

// Per position of the latest research attempt, the best settled finding.
std::vector<WorkflowBranch> best_investigation_findings(const std::vector<WorkflowAttempt>& attempts);

// The blocker text, or "Planner blocker needs a bounded reason and concrete
// required context".
Result<std::string> validate_planner_blocker(std::string_view reason, const std::vector<std::string>& items);

// The reader branches of the next research attempt.
Result<std::vector<WorkflowBranch>> load_investigation_plan(const WorkflowRun& run);

// `result`: the step result ({"text", "branches"}); `artifact`: the current
// inspection ({"hash"}).
Result<void> accept_investigation_outcomes(WorkflowRun& run, const nlohmann::json& result,
                                           const nlohmann::json& artifact, std::uint64_t now_ms);

}  // namespace quorvel::workflow::stages
