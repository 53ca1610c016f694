// The change a run takes when the agent process that executed it is gone:
// a run being cancelled is cancelled, a running attempt is ended and the run
// waits for reconciliation, a running run without one pauses. Finished runs
// are left alone. Applied inside run transitions to the run's JSON record
// (workflow_run.h) as the settling form reads it.
//
// Threads: pure; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

namespace quorvel::workflow {

inline constexpr std::string_view kCancelledOnDisconnect =
    "Cancelled; the executor disconnected. Inspect the worktree for partial changes.";
inline constexpr std::string_view kExecutorDisconnected =
    "Executor disconnected. Inspect the worktree before reconciling.";
inline constexpr std::string_view kExecutionInterrupted = "Execution interrupted";

// When the last attempt is running: its running and queued branches and then
// the attempt itself get `word` and end at `now_ms`.
void end_running_attempt(nlohmann::json& attempts, std::string_view word, std::uint64_t now_ms);

// The lost-executor change. An unfinished run also starts its pause clock
// ("pausedAt" set to `now_ms` unless it is set).
void interrupt_run_for_lost_executor(nlohmann::json& run, std::uint64_t now_ms);

}  // namespace quorvel::workflow
