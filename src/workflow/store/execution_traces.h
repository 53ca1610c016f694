// A driver's trace event folded into its stored run without rebuilding the
// run: one transaction reads the run row, its last attempt's row and that
// attempt's last trace row, writes at most one trace row, and rewrites the
// attempt row and the run row with only the trace summary, usage, denied
// permission, resolved model, branches, revision and update time changed.
// A trace revision has no checkpoint of its own.
//
// Threads: blocking; call on the worker pool with a handle the caller owns.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/records/workflow_run.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow::store {

inline constexpr std::string_view kMissingTraceCount = "Missing trace count";
inline constexpr std::string_view kMissingTraceRevision = "Missing trace revision";

// The engine's part of a trace. `check` sees the run as stored, holding only
// its last attempt (none when the run has none) read without its prompt,
// result, receipt or events; `apply` changes that attempt in place, given
// with only its last event loaded (the earlier places hold null).
struct TraceFold {
  std::function<Result<void>(const WorkflowRun& run)> check;
  std::function<Result<void>(std::vector<WorkflowAttempt>& attempts)> apply;
};

// Whether the run changed; nothing is written when it did not.
Result<bool> record_execution_trace(WorkflowStore& store, std::string_view run_id,
                                    std::string_view session_id, const TraceFold& fold);

}  // namespace quorvel::workflow::store
