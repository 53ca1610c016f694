// The seat brief: the task text a seat reads, built from the run and the
// checkout state the driver sent with "next": the user's goal and own
// words, the contracts, the latest attempts, the acceptance gap and the
// diff, with the notes each stage needs.
//
// Pure; never fails; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "workflow/records/workflow_run.h"

namespace quorvel::workflow::engine {

std::string build_seat_brief(const WorkflowRun& run, const AnyJson& state, std::string_view diff);

// The REVIEW.md paragraph of a critic's or judge's brief; empty elsewhere
// or without a reading.
std::string brief_note(const WorkflowRun& run, const AnyJson& state);

// Worker attempts of the run's route, the baseline's stops left out.
std::size_t counted_worker_attempts(const WorkflowRun& run);
// Whether the route already has a worker attempt that was neither a
// baseline, a reader's stop nor a solo attempt: the next one is a retry.
bool route_has_retry_worker(const WorkflowRun& run);

}  // namespace quorvel::workflow::engine
