// Runs for the engine tests: a change run at its plan stage with no
// attempts, and helpers that append a running attempt and build results.
#pragma once

#include <string>

#include "workflow/records/sample_run.h"
#include "workflow/records/workflow_run.h"

namespace quorvel::workflow::engine::testing {

inline constexpr std::uint64_t kNow = 10'000'000;

inline WorkflowRun fresh_run() {
  WorkflowRun run = sample_run("run-1", "session-1", "/repo");
  run.attempts.clear();
  run.created_at = kNow - 1000;
  return run;
}

inline Contract contract(std::string goal = "Fix the parser",
                         std::vector<std::string> verification = {"make test"}) {
  Contract c;
  c.goal = std::move(goal);
  c.route = "logic";
  c.allowed_paths = {"src"};
  c.verification = std::move(verification);
  return c;
}

// Appends a running attempt of the run's stage on its route.
inline WorkflowAttempt& running(WorkflowRun& run, std::string id, std::string hash = "h0") {
  WorkflowAttempt attempt;
  attempt.id = std::move(id);
  attempt.stage = run.stage;
  attempt.route = run.route;
  attempt.status = "running";
  attempt.started_at = kNow - 10;
  attempt.artifact_hash = std::move(hash);
  run.attempts.push_back(std::move(attempt));
  return run.attempts.back();
}

inline nlohmann::json result(const std::string& id, std::string text,
                             std::string status = "completed") {
  return {{"id", id}, {"status", std::move(status)}, {"text", std::move(text)}};
}

inline nlohmann::json inventory(std::string hash, nlohmann::json files = nlohmann::json::object()) {
  return {{"hash", std::move(hash)}, {"head", "abc"}, {"index", "i"}, {"files", std::move(files)}};
}

}  // namespace quorvel::workflow::engine::testing
