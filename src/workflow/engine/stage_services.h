// What the run state machine needs of the workflow stages (plan checks of
// issue runs, investigation plans and outcomes of analysis runs, and the
// gate receipt of a verify step), behind one narrow interface so the engine
// is built and tested before those stages are connected.
//
// `workflow_stage_services()` is the application's: the issue plan rules and
// the investigations of the workflow stages. The minimal one keeps only the
// checks that guard the run's invariants and refuses analysis steps with one
// sentence. Both read the gate with `build_gate_receipt`. Implementations are
// stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/engine/gate_receipt.h"
#include "workflow/records/workflow_run.h"

namespace quorvel::workflow::engine {

inline constexpr std::string_view kAnalysisUnavailable =
    "Read-only analysis runs are not available in this build; answer directly with your own "
    "tools.";
inline constexpr std::string_view kOnlyIssueMayFail =
    "Only a run started from an issue may plan a contract whose checks must fail";

class StageServices {
 public:
  virtual ~StageServices() = default;
  // Checks (and for an issue run may rewrite) the contracts just planned.
  virtual Result<void> validate_issue_plan(WorkflowRun& run) const = 0;
  // The reader branches of the next research step.
  virtual Result<std::vector<WorkflowBranch>> load_investigation_plan(
      const WorkflowRun& run) const = 0;
  // Advances an analysis run at analysis_plan, research and synthesis.
  virtual Result<void> accept_investigation_outcomes(WorkflowRun& run, const AnyJson& result,
                                                     const AnyJson& artifact,
                                                     std::uint64_t now_ms) const = 0;
  // The receipt of one gate.
  virtual GateReceipt build_gate_receipt(const WorkflowRun& run, const GateInputs& inputs,
                                         std::uint64_t now_ms) const = 0;
};

const StageServices& minimal_stage_services();
const StageServices& workflow_stage_services();

}  // namespace quorvel::workflow::engine
