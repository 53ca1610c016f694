// Run control: the user's actions on a run from outside its step loop
// (pause, cancel, resume, extend, synthesize, reconcile), checked against
// the revision the interface saw; and the closing of an attempt whose
// artifact inspection failed.
//
// Pure changes of the run in memory inside the caller's store transaction;
// an error leaves the transaction to roll back. Any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "workflow/records/workflow_run.h"

namespace quorvel::workflow::engine {

inline constexpr std::string_view kStaleRevision =
    "The workflow changed; refresh before applying this action";
inline constexpr std::string_view kInvalidAction =
    "This action is not valid for the workflow's current state";
inline constexpr std::string_view kCancelledByUser = "Cancelled by the user";
inline constexpr std::uint64_t kIssueTokenAllowance = 750000;
inline constexpr std::uint64_t kIssueTimeAllowanceMs = 3600000;

Result<void> apply_run_control(WorkflowRun& run, std::string_view action,
                               std::uint64_t seen_revision, std::uint64_t now_ms);

// Raises `budget` by whole `step`s until it exceeds `used`, saturating; a
// budget that saturates stops there.
std::uint64_t raise_budget_past(std::uint64_t budget, std::uint64_t used, std::uint64_t step);

// Whether the pause clock runs: running, cancelling, or paused while the
// last attempt still runs.
bool run_clock_is_active(const WorkflowRun& run);
void update_pause_clock(WorkflowRun& run, std::uint64_t now_ms);

void close_interrupted_attempt(WorkflowRun& run, std::string_view failure, std::uint64_t now_ms);

}  // namespace quorvel::workflow::engine
