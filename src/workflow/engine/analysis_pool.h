// The shared token pool of an analysis run's readers and the two stops
// before a research step: the readers' share is spent, or less than eleven
// minutes of run time are left. Each stop offers the user an extension (or
// a synthesis now), records the offer on the run and pauses it; run control
// applies the choice.
//
// Pure changes of the run in memory; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "workflow/records/workflow_run.h"
#include "workflow/stages/investigations.h"

namespace quorvel::workflow::engine {

using stages::kPoolExtensionTokens;
using stages::kTimeExtensionMs;
inline constexpr std::uint64_t kRunTimeStopMs = 659999;

// The tokens the run's current stage may still spend: the synthesis keeps
// its reserve, research and analysis_plan leave it, analysis_plan at most
// 80,000.
std::uint64_t stage_token_pool_remaining(const WorkflowRun& run);

using stages::check_reader_pool;
using stages::stop_readers_on_run_time;

}  // namespace quorvel::workflow::engine
