#include "workflow/engine/stage_services.h"

#include <fmt/format.h>

#include "workflow/engine/manifests.h"
#include "workflow/engine/plan_results.h"
#include "workflow/engine/step_result.h"
#include "workflow/stages/investigations.h"
#include "workflow/stages/issue_plan.h"

namespace quorvel::workflow::engine {
namespace {

CheckLine check_line(const std::string& command, const AnyJson& records) {
  CheckLine line;
  line.command = command;
  line.kind = CheckKind::contract;
  if (!records.is_array()) return line;
  for (const auto& record : records) {
    if (text_member(record, "command") != command) continue;
    line.exit = integer_member(record, "exit");
    line.timed_out = true_member(record, "timedOut");
    line.permission_denied = true_member(record, "permissionDenied");
    line.verdict = line.exit == 0 ? CheckOutcome::passed : CheckOutcome::failing;
    break;
  }
  return line;
}

// Keeps the checks, the scope facts and the changed paths; the risk tier is
// read as medium until the gate's own reading is connected.
class MinimalStageServices final : public StageServices {
 public:
  Result<void> validate_issue_plan(WorkflowRun& run) const override {
    if (!run.issue) {
      for (const auto& contract : run.contracts) {
        if (contract.expect == Expect::fail) return fail(std::string(kOnlyIssueMayFail));
      }
      return ok();
    }
    if (run.contracts.size() < 2 || run.contracts.front().expect != Expect::fail) {
      return fail(std::string(kIssuePlanShape));
    }
    return validate_plan_contracts(run.contracts);
  }

  Result<std::vector<WorkflowBranch>> load_investigation_plan(const WorkflowRun&) const override {
    return fail(std::string(kAnalysisUnavailable));
  }

  Result<void> accept_investigation_outcomes(WorkflowRun&, const AnyJson&, const AnyJson&,
                                             std::uint64_t) const override {
    return fail(std::string(kAnalysisUnavailable));
  }

  GateReceipt build_gate_receipt(const WorkflowRun& run, const GateInputs& inputs,
                                 std::uint64_t now_ms) const override {
    GateReceipt receipt;
    receipt.attempt_id = inputs.attempt_id;
    receipt.stage = inputs.stage;
    receipt.route = run.route;
    receipt.scope =
        inputs.stage == WorkflowStage::integration_verify ? GateScope::run : GateScope::route;
    receipt.at = now_ms;
    receipt.outcome = inputs.outcome;
    if (auto tree = text_member(inputs.final_inventory, "hash")) receipt.tree = *tree;
    if (auto head = text_member(inputs.final_inventory, "head")) receipt.base_head = *head;
    for (const auto& command : inputs.commands) {
      receipt.checks.push_back(check_line(command, inputs.verification));
    }
    for (const auto& message : inputs.manifest_messages) {
      receipt.facts.push_back({FactKind::scope, FactSource::fact, message});
    }
    for (const auto& path : inputs.changed_paths) {
      receipt.changed.push_back({path, PathChange::modified});
    }
    receipt.changed_total = static_cast<std::uint32_t>(inputs.changed_paths.size());
    receipt.tier = Tier::medium;
    return receipt;
  }
};

class WorkflowStageServices final : public StageServices {
 public:
  Result<void> validate_issue_plan(WorkflowRun& run) const override {
    return stages::validate_issue_plan(run, validate_plan_contracts);
  }
  Result<std::vector<WorkflowBranch>> load_investigation_plan(
      const WorkflowRun& run) const override {
    return stages::load_investigation_plan(run);
  }
  Result<void> accept_investigation_outcomes(WorkflowRun& run, const AnyJson& result,
                                             const AnyJson& artifact,
                                             std::uint64_t now_ms) const override {
    return stages::accept_investigation_outcomes(run, result, artifact, now_ms);
  }
  GateReceipt build_gate_receipt(const WorkflowRun& run, const GateInputs& inputs,
                                 std::uint64_t now_ms) const override {
    return minimal_stage_services().build_gate_receipt(run, inputs, now_ms);
  }
};

}  // namespace

const StageServices& minimal_stage_services() {
  static const MinimalStageServices services;
  return services;
}

const StageServices& workflow_stage_services() {
  static const WorkflowStageServices services;
  return services;
}

}  // namespace quorvel::workflow::engine
