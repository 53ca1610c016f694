// The rules of a run started from an issue: its plan's first contract only
// writes a test that fails on the code as it is, the later ones make it pass
// without touching it. `validate_issue_plan` checks the plan's shape,
// freezes the test in the later contracts, has the last one run it, and
// records the failing test on the run. Pure; any thread.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/records/workflow_run.h"

namespace quorvel::workflow::stages {

// The engine's ordinary validation of a plan's contracts.
using PlanValidator = std::function<Result<void>(const std::vector<Contract>&)>;

// Whether a path names one test file under the usual test naming.
bool is_issue_test_path(std::string_view path);

Result<void> validate_issue_plan(WorkflowRun& run, const PlanValidator& validate_plan_contracts);

}  // namespace quorvel::workflow::stages
