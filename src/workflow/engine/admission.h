// Step admission: whether the step the run's stage names may start now,
// given the checkout state the driver sent with "next" and the current diff.
// It refuses, changes the run without admitting (blocks, pauses, sends to
// reconciliation, bounces the contract, promotes a solo run), changes
// nothing, or appends one "running" attempt whose prompt is the seat brief.
//
// Runs inside the "next" store transaction; an error rolls it back. Any
// thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "workflow/engine/stage_services.h"
#include "workflow/records/workflow_run.h"

namespace quorvel::workflow::engine {

inline constexpr std::string_view kAwaitingExecutor =
    "The workflow is waiting for its authorized replacement executor";
inline constexpr std::string_view kReadOnlyAnalysis =
    "A read-only analysis cannot admit a writing workflow stage";
inline constexpr std::string_view kRuntimeChanged =
    "Workflow runtime changed since this run was created. Preserve its evidence and start a new "
    "workflow.";
inline constexpr std::string_view kJudgeArtifactChanged =
    "Artifact changed before the judge could start. Inspect it before continuing.";
inline constexpr std::string_view kBudgetExhausted =
    "Workflow exhausted its time, token or step budget";
inline constexpr std::string_view kMissingArtifactHash = "Missing artifact hash";
inline constexpr std::string_view kNoActiveContract = "Workflow has no active contract";
inline constexpr std::string_view kPanelSize = "A review panel needs two to four reviewers";
inline constexpr std::string_view kPanelBudget = "Insufficient budget for the review panel";
inline constexpr std::size_t kMaxAttempts = 40;

Result<void> admit_workflow_step(WorkflowRun& run, const AnyJson& state, std::string_view diff,
                                 const StageServices& stages, std::uint64_t now_ms);

// The reviewer branches of a panel: two to four, sharing half the pool.
Result<std::vector<WorkflowBranch>> review_panel_roster(const WorkflowRun& run);

}  // namespace quorvel::workflow::engine
