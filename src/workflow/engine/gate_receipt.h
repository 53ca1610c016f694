// The gate's reading of a verified change: every check that ran, against
// its baseline; the facts the gate found; the changed paths; and the risk
// tier with the rules that set it. `build_gate_receipt` only reads the run
// and the inputs; the caller appends the receipt to the run's evidence.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "workflow/engine/gate_findings.h"
#include "workflow/records/workflow_run.h"

namespace quorvel::workflow::engine {

inline constexpr std::size_t kGateCheckLines = 30;
inline constexpr std::size_t kGateFacts = 20;
inline constexpr std::size_t kGateChangedPaths = 50;
inline constexpr std::size_t kGateTierReasons = 12;

// What a verify step hands the gate. On the moved-tree path only commands,
// results and moved_tree_commands are filled.
struct GateInputs {
  WorkflowStage stage = WorkflowStage::verify;
  std::vector<std::string> commands;
  AnyJson results;        // the step's "verification" array
  AnyJson step_sensors;   // its "sensors" array
  AnyJson step_advisory;  // its "advisory" array
  std::vector<AnyJson> sensor_report;
  std::vector<AnyJson> advisory_report;
  std::vector<std::string> scope_facts;
  std::vector<std::string> secret_facts;
  std::vector<std::string> weakened_facts;
  std::vector<std::string> weak_test_facts;
  std::vector<SensorChange> rewritten_checks;
  std::vector<std::string> moved_tree_commands;
  std::optional<SensorReadings> readings;
  AnyJson final_inventory;
  GateOutcome outcome = GateOutcome::passed;
};

GateReceipt build_gate_receipt(const WorkflowRun& run, const GateInputs& inputs,
                               std::uint64_t now_ms);

// The plan review the route (or, at integration, every route) had.
Reviewed gate_plan_review(const WorkflowRun& run, WorkflowStage stage);

}  // namespace quorvel::workflow::engine
