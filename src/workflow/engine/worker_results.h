// A worker's step result: the baselines of the untouched tree it carries,
// the stop when the project's checks wrote into the checkout, and the
// reading of why a worker did not finish (a missing tool, work already
// done, a question for the user, a failed verification, anything else).
//
// Pure changes of the run in memory; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "workflow/records/workflow_run.h"
#include "workflow/stages/command_reports.h"

namespace quorvel::workflow::engine {

void record_sensor_baseline(WorkflowRun& run, const AnyJson& result);
// {environment, 1.0, 0.0, 1.0} when the text reads as a missing program.
std::optional<BlockKind> looks_like_missing_tool(std::string_view text);
// The program a shell said it could not find ("x: command not found").
using stages::detect_missing_command;

// A "completed" worker result whose common checks passed.
void apply_worker_result(WorkflowRun& run, const AnyJson& result, std::string_view text,
                         std::uint64_t now_ms);

}  // namespace quorvel::workflow::engine
