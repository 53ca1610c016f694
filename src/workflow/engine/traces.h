// Execution traces: the events the driver streams while a step runs (the
// resolved model, tool starts, usage totals, denied permissions, and each
// delegated branch's start, progress, wrap-up and end), applied to the
// run's running attempt. The attempt keeps at most 500 events; from the
// 501st on, the 500th place holds a truncation marker.
//
// Pure change of the attempts in memory; any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/records/workflow_run.h"

namespace quorvel::workflow::engine {

inline constexpr std::size_t kMaxTraceEvents = kMaxAttemptEvents;
inline constexpr std::size_t kMaxTraceEventBytes = 128000;
inline constexpr std::string_view kTraceLacksId = "Trace lacks execution ID";
inline constexpr std::string_view kTraceInactive = "Trace belongs to an inactive execution";
inline constexpr std::string_view kUnknownDelegation = "Unknown delegated execution";

Result<void> apply_execution_trace(std::vector<WorkflowAttempt>& attempts, const AnyJson& event,
                                   std::uint64_t now_ms);

}  // namespace quorvel::workflow::engine
