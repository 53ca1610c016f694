// The words that run through every workflow record: the run status, the
// stage of a step, a seat's thinking effort and the class of a check. Each is
// written as its word, a JSON string; a word outside its table fails the
// record that holds it ("unknown variant `{}`, expected one of ...").
//
// Pure values and functions; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json_record.h"
#include "store/effort.h"

namespace quorvel::workflow {

enum class WorkflowStatus {
  running,
  paused,
  cancelling,
  needs_reconciliation,
  completed,
  blocked,
  cancelled,
};

enum class WorkflowStage {
  plan,
  critic,
  escalate,
  worker,
  verify,
  judge,
  integration_verify,
  integration_judge,
  analysis,
  analysis_plan,
  research,
  synthesis,
};

// A seat's thinking effort is the session index's own `Effort`.
using ::quorvel::store::Effort;

enum class CheckOutcome {
  passing,
  fixed,
  passed,
  failing,
  pre_existing,
  regressed,
  flaky,
  unconfirmed,
  inconclusive,
  not_run,
  advisory,
};

constexpr auto json_schema(json::For<WorkflowStatus>) {
  using enum WorkflowStatus;
  return json::string_enum<WorkflowStatus>("WorkflowStatus",
                                           {{running, "running"},
                                            {paused, "paused"},
                                            {cancelling, "cancelling"},
                                            {needs_reconciliation, "needs_reconciliation"},
                                            {completed, "completed"},
                                            {blocked, "blocked"},
                                            {cancelled, "cancelled"}})
      .with_unit_map_form();
}

constexpr auto json_schema(json::For<WorkflowStage>) {
  using enum WorkflowStage;
  return json::string_enum<WorkflowStage>("WorkflowStage",
                                          {{plan, "plan"},
                                           {critic, "critic"},
                                           {escalate, "escalate"},
                                           {worker, "worker"},
                                           {verify, "verify"},
                                           {judge, "judge"},
                                           {integration_verify, "integration_verify"},
                                           {integration_judge, "integration_judge"},
                                           {analysis, "analysis"},
                                           {analysis_plan, "analysis_plan"},
                                           {research, "research"},
                                           {synthesis, "synthesis"}})
      .with_unit_map_form();
}

constexpr auto json_schema(json::For<CheckOutcome>) {
  using enum CheckOutcome;
  return json::string_enum<CheckOutcome>("CheckOutcome", {{passing, "passing"},
                                                          {fixed, "fixed"},
                                                          {passed, "passed"},
                                                          {failing, "failing"},
                                                          {pre_existing, "pre_existing"},
                                                          {regressed, "regressed"},
                                                          {flaky, "flaky"},
                                                          {unconfirmed, "unconfirmed"},
                                                          {inconclusive, "inconclusive"},
                                                          {not_run, "not_run"},
                                                          {advisory, "advisory"}})
      .with_unit_map_form();
}

std::string_view status_word(WorkflowStatus status);
std::string_view stage_word(WorkflowStage stage);
inline std::string_view effort_word(Effort effort) { return ::quorvel::store::effort_name(effort); }

nlohmann::json run_status_to_json(WorkflowStatus status);
void serialize_run_status(WorkflowStatus status, json::Writer& writer);
nlohmann::json stage_to_json(WorkflowStage stage);

// Running, paused, cancelling or needs_reconciliation: the run still owns
// its workspace.
bool is_active(WorkflowStatus status);

}  // namespace quorvel::workflow
