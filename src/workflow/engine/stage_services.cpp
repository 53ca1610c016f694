/*
 * Supplies two stateless implementations of StageServices, each handed out as a const reference to
 * one function-local static. The minimal one checks issue plans itself and refuses both
 * investigation calls, while the other forwards them to the stages namespace. Both send gate
 * receipts to the same engine function, so a gate reads alike under either.
 */
#include "workflow/engine/stage_services.h"

#include <fmt/format.h>

#include "workflow/engine/manifests.h"
#include "workflow/engine/plan_results.h"
#include "workflow/engine/step_result.h"
#include "workflow/stages/investigations.h"
#include "workflow/stages/issue_plan.h"

namespace quorvel::workflow::engine {
namespace {

class MinimalStageServices final : public StageServices {
 public:
  Result<void> validate_issue_plan(WorkflowRun& run) const override {
    // Outside an issue run, a contract that must fail is refused. The check on the individual
    // contracts is reached only by an issue run whose plan has the right shape.
    if (!run.issue) {
      for (const auto& contract : run.contracts) {
        if (contract.expect == Expect::fail) return fail(std::string(kOnlyIssueMayFail));
      }
      return ok();
    }
    // The size test comes first, so front() is never called on an empty list.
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
    return engine::build_gate_receipt(run, inputs, now_ms);
  }
};

class WorkflowStageServices final : public StageServices {
 public:
  Result<void> validate_issue_plan(WorkflowRun& run) const override {
    // The engine's contract check is passed in as a callback, so the stage code can run it at the
    // point it chooses.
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
    return engine::build_gate_receipt(run, inputs, now_ms);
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
