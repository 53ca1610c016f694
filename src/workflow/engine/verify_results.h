// A verify or integration_verify result: the checks that moved the tree,
// the pass rule over the contract's commands, the failing-test rule of
// issue runs, the gate receipt, the failure report and marks, and the way
// on to the judge, back to the worker, or (for a solo run) to completion or
// promotion to the full workflow.
//
// Pure changes of the run in memory; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/engine/stage_services.h"
#include "workflow/records/workflow_run.h"

namespace quorvel::workflow::engine {

inline constexpr std::string_view kMissingVerification = "Missing verification results";
inline constexpr std::size_t kKeptGates = 12;

// The active contract's commands, or at integration_verify those of all
// contracts; each command once, in first-seen order.
std::vector<std::string> contract_verification_commands(const WorkflowRun& run);

std::vector<std::string> check_issue_failing_test(const AnyJson& results,
                                                  const std::vector<std::string>& commands,
                                                  const std::map<std::string, double>& wrong_reason,
                                                  bool feature);
std::string verification_failure_report(const AnyJson& results,
                                        const std::vector<std::string>& commands,
                                        const std::vector<std::string>& findings);

// Appends a receipt, keeping the newest 12 and counting the dropped ones.
void append_gate_receipt(RunEvidence& evidence, GateReceipt receipt);

void promote_solo_run(WorkflowRun& run, const AnyJson& artifact, std::string_view why);

Result<void> apply_verify_result(WorkflowRun& run, const AnyJson& result, const AnyJson& artifact,
                                 const StageServices& stages, std::uint64_t now_ms);

}  // namespace quorvel::workflow::engine
