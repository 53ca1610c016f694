/*
 * Builds a run from the inside out: a seat fills the spec, then the spec and one running attempt
 * fill the run. Times are fixed numbers and no clock is read.
 */
#include "workflow/records/sample_run.h"

namespace quorvel::workflow {

Seat sample_seat(std::string provider, std::string model) {
  return Seat{std::move(provider), std::move(model), std::nullopt, false};
}

WorkflowSpec sample_spec(std::string name) {
  WorkflowSpec spec;
  spec.name = std::move(name);
  spec.title = "Default";
  spec.root = spec.plan = spec.worker = spec.retry = spec.judge = sample_seat();
  return spec;
}

WorkflowAttempt sample_attempt(std::string id, WorkflowStage stage) {
  WorkflowAttempt attempt;
  attempt.id = std::move(id);
  attempt.stage = stage;
  attempt.status = "running";
  attempt.started_at = 1000;
  attempt.prompt = "Plan the change.";
  return attempt;
}

WorkflowRun sample_run(std::string id, std::string session, std::string workspace) {
  WorkflowRun run;
  // Must come before id is moved from below; for the id "r" the attempt is "r-a1".
  run.attempts.push_back(sample_attempt(id + "-a1"));
  run.id = std::move(id);
  run.session_id = std::move(session);
  run.workspace = std::move(workspace);
  run.workflow = "default";
  // Uses run.id because id has been moved from by now.
  run.title = "Fix " + run.id;
  run.spec = sample_spec();
  // Hashes the spec just set; a caller that changes the spec later has to compute this again.
  run.definition_hash = workflow_definition_hash(run.spec);
  run.created_at = run.updated_at = 1000;
  run.revision = 1;
  run.goal = "Fix the parser";
  run.token_budget = 1000000;
  run.time_budget_ms = 3600000;
  return run;
}

}  // namespace quorvel::workflow
