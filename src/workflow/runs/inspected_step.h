// Applying a step's inspected result to its run: one run transition that
// checks the run is still the one the operation inspected and still driven
// by the requesting driver (a "resume" adopts a run that waits for a new
// executor instead), stores the inspection's readings, turns a verification
// step's checks into check-history rows and hands the result to the engine.
// The rows are written after the run change commits, in a transaction of
// their own; losing them (a full disk) never undoes the run change.
//
// Threads: blocking; call on the worker pool inside the run's turn lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/intake/step_judge.h"
#include "workflow/records/workflow_run.h"
#include "workflow/store/check_history.h"

namespace quorvel::workflow {

inline constexpr std::string_view kAdvancedDuringInspection =
    "Workflow advanced during artifact inspection";

struct InspectedStepResult {
  std::filesystem::path database_path;
  std::string run_id;
  std::string session_id;
  std::string driver;
  std::string operation;  // "next" or "resume"
  std::uint64_t expected_revision = 0;
  std::size_t expected_attempts = 0;
  std::optional<AnyJson> result;  // none for "resume"
  std::string history_key;
  std::vector<TextPair> tests_added;
  std::optional<SensorReadings> sensor_readings;
  intake::StepJudgement outcome;
  std::optional<std::vector<std::string>> user_turns;
  // The checkout's inventory after the step, handed to the engine unread.
  AnyJson step_context;
};

// "pass", "fail", "flaky" or "inconclusive" for one check record.
std::string check_history_outcome(const AnyJson& record);

// The change the transition makes; `rows` gets the history to write after it.
Result<void> apply_inspected_step_result(const InspectedStepResult& input, WorkflowRun& run,
                                         std::vector<store::CheckHistoryRow>& rows,
                                         std::uint64_t now_ms);

// The run as committed.
Result<AnyJson> commit_inspected_step_result(const InspectedStepResult& input);

}  // namespace quorvel::workflow
