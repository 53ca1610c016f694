// Applying a step result: acceptance, closing the active attempt, the
// outcome rules common to every stage (a cancelling run, a failed or
// interrupted step, the model receipt, a permission denial, trace gaps, the
// read-only guard) and the dispatch to the stage's handler.
//
// `apply_step_result` changes the run in place; an error means the result
// cannot belong to the run, and the caller's transaction rolls back. Any
// thread.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "workflow/engine/stage_services.h"
#include "workflow/records/workflow_run.h"

namespace quorvel::workflow::engine {

inline constexpr std::string_view kCancelledReason =
    "Cancelled. Inspect the last attempt and the worktree for partial changes.";
inline constexpr std::string_view kInterruptedReason =
    "Executor interrupted without a user cancellation. Inspect its last outcome before "
    "reconciling.";
inline constexpr std::string_view kReceiptMismatch =
    "Executor receipt does not match the assigned model and effort";
inline constexpr std::string_view kPermissionDenied =
    "A permission request was denied. No retry will bypass that decision.";
inline constexpr std::string_view kReadOnlyChanged =
    "Worktree changed during a read-only step; inspect before continuing";

// `artifact` is the inventory of the checkout after the step.
Result<void> apply_step_result(WorkflowRun& run, const AnyJson& result, const AnyJson& artifact,
                               const StageServices& stages, std::uint64_t now_ms);

}  // namespace quorvel::workflow::engine
