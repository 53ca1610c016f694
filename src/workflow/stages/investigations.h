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
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/records/workflow_run.h"
#include "workflow/stages/run_outcomes.h"

namespace quorvel::workflow::stages {

inline constexpr std::uint64_t kPoolExtensionTokens = 500000;
inline constexpr std::uint64_t kTimeExtensionMs = 3600000;

// The JSON a seat's reply carries: the whole trimmed text (inside its
// fence when it opens with one), else the first object or array in it.
Result<nlohmann::json> parse_step_json(std::string_view text);

// Branches of the last attempt whose id no earlier research attempt holds.
std::vector<WorkflowBranch> dedupe_attempt_branches(const std::vector<WorkflowAttempt>& attempts);

// Input, output and cache-write tokens of every attempt (branches not
// counted); anything but a non-negative integer counts 0; saturating.
std::uint64_t usage_token_total(const std::vector<WorkflowAttempt>& attempts);

// The two stops before a research step: the readers' share of the pool is
// spent, or the run time is nearly gone. Each offers an extension, keeps
// `scope` (the readers to resume) and pauses the run for the user's choice.
void check_reader_pool(WorkflowRun& run, const std::vector<std::string>& scope,
                       std::uint64_t now_ms);
void stop_readers_on_run_time(WorkflowRun& run, const std::vector<std::string>& scope,
                              std::uint64_t now_ms);

// Per position of the latest research attempt, the best settled finding.
std::vector<WorkflowBranch> best_investigation_findings(
    const std::vector<WorkflowAttempt>& attempts);

// The blocker text, or "Planner blocker needs a bounded reason and concrete
// required context".
Result<std::string> validate_planner_blocker(std::string_view reason,
                                             const std::vector<std::string>& items);

// The reader branches of the next research attempt.
Result<std::vector<WorkflowBranch>> load_investigation_plan(const WorkflowRun& run);

// `result`: the step result ({"text", "branches"}); `artifact`: the current
// inspection ({"hash"}).
Result<void> accept_investigation_outcomes(WorkflowRun& run, const nlohmann::json& result,
                                           const nlohmann::json& artifact, std::uint64_t now_ms);

}  // namespace quorvel::workflow::stages
