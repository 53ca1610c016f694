// The seat brief: the task text a seat reads, built from the run and the
// checkout state the driver sent with "next": the user's goal and own
// words, the contracts, the latest attempts, the acceptance gap and the
// diff, with the notes each stage needs.
//
// Pure; never fails; any thread.
#pragma once

#include <string>
#include <string_view>

#include "workflow/records/workflow_run.h"

namespace quorvel::workflow::engine {

std::string build_seat_brief(const WorkflowRun& run, const AnyJson& state, std::string_view diff);

// The REVIEW.md paragraph of a critic's or judge's brief; empty elsewhere
// or without a reading.
std::string brief_note(const WorkflowRun& run, const AnyJson& state);

}  // namespace quorvel::workflow::engine
