/*
 * Settles a run's JSON record in place after its executor is lost. The run's status and its last
 * attempt choose the outcome, a running attempt and its open branches are closed, and the pause
 * clock is started if it is not already running.
 */
#include "workflow/records/lost_executor.h"

#include <string>

#include "base/json_members.h"

namespace quorvel::workflow {
namespace {

using Json = nlohmann::json;

bool last_attempt_running(const Json& run) {
  const auto attempts = run.find("attempts");
  return attempts != run.end() && attempts->is_array() && !attempts->empty() &&
         json::text_or_empty(attempts->back(), "status") == "running";
}

}  // namespace

void end_running_attempt(Json& attempts, std::string_view word, std::uint64_t now_ms) {
  if (!attempts.is_array() || attempts.empty()) return;
  Json& last = attempts.back();
  // An attempt that has already ended keeps its status and end time, and its branches are not
  // looked at.
  if (json::text_or_empty(last, "status") != "running") return;
  if (auto branches = last.find("branches"); branches != last.end() && branches->is_array()) {
    for (Json& branch : *branches) {
      const std::string status = json::text_or_empty(branch, "status");
      if (status != "running" && status != "queued") continue;
      branch["status"] = word;
      branch["action"] = kExecutionInterrupted;
      branch["endedAt"] = now_ms;
    }
  }
  last["status"] = word;
  last["endedAt"] = now_ms;
}

void interrupt_run_for_lost_executor(Json& run, std::uint64_t now_ms) {
  if (!run.is_object()) return;
  const std::string status = json::text_or_empty(run, "status");
  if (status != "running" && status != "paused" && status != "cancelling" &&
      status != "needs_reconciliation") {
    return;
  }
  // Tested before the attempt, so a cancelling run with a running attempt ends as cancelled and
  // not as waiting for reconciliation.
  if (status == "cancelling") {
    // The test for the key matters: `run["attempts"]` on a missing key would insert a null member.
    if (run.contains("attempts")) end_running_attempt(run["attempts"], "cancelled", now_ms);
    run["status"] = "cancelled";
    run["reason"] = kCancelledOnDisconnect;
  } else if (last_attempt_running(run)) {
    run["status"] = "needs_reconciliation";
    const std::string stage = json::text_or_empty(run, "stage");
    // Outside the two judge stages the earlier result is cleared to null.
    if (stage != "judge" && stage != "integration_judge") run["verified"] = nullptr;
    run["reason"] = kExecutorDisconnected;
    end_running_attempt(run["attempts"], "interrupted", now_ms);
  } else if (status == "running") {
    run["status"] = "paused";
  }
  // Every outcome above waits on the user, so the pause clock runs.
  if (!run.contains("pausedAt") || run["pausedAt"].is_null()) run["pausedAt"] = now_ms;
}

}  // namespace quorvel::workflow
