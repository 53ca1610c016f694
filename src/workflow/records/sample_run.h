// A small valid run for tests and for callers that build a run up from
// nothing: one plan attempt, no contracts, the required seats.
#pragma once

#include <string>

#include "workflow/records/workflow_run.h"

namespace quorvel::workflow {

Seat sample_seat(std::string provider = "p", std::string model = "m");
WorkflowSpec sample_spec(std::string name = "default");
WorkflowAttempt sample_attempt(std::string id, WorkflowStage stage = WorkflowStage::plan);
WorkflowRun sample_run(std::string id, std::string session, std::string workspace);

}  // namespace quorvel::workflow
