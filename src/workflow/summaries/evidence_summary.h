// The plain account of what a run's gates showed: the headline, how much a
// person should look at the change and why, the readings apart from the
// facts, what the checks would miss, and how to undo the change. Built from
// one reference gate (the last passed run gate, else the last gate) plus the
// run's own readings; later gates add only their high-tier reasons.
//
// Pure; cannot fail; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "workflow/records/workflow_run.h"
#include "workflow/summaries/receipt_comparison.h"
#include "workflow/summaries/revert.h"

namespace quorvel::workflow {

inline constexpr std::size_t kSummaryReadings = 8;
inline constexpr std::size_t kSummaryMisses = 12;
inline constexpr std::size_t kRaisedTierReasons = 12;

struct EvidenceNote {
  std::string kind;
  std::string source;  // "fact", "reading", "seat" or "repo"
  std::string text;
};

struct GateEvidenceSummary {
  std::string run_id;
  WorkflowStatus status = WorkflowStatus::running;
  std::string summary;
  std::optional<std::string> final_attempt_id;
  std::vector<CheckLine> final_checks;
  std::uint32_t final_checks_cut = 0;
  bool recorded_before_receipts = false;
  std::vector<GateReceipt> gates;
  std::uint32_t gates_dropped = 0;
  Tier tier = Tier::medium;
  std::vector<TierReason> tier_reasons;
  std::vector<EvidenceNote> readings;
  std::vector<EvidenceNote> misses;
  RevertInstructions revert;
  std::optional<ReviewPolicy> policy;
  std::uint32_t skipped_by_review = 0;
  std::optional<CheckoutComparison> comparison;
};

// The last passed run-scope gate, else the last gate; none without gates.
std::optional<std::size_t> reference_gate_index(const std::vector<GateReceipt>& gates);

GateEvidenceSummary summarize_gate_evidence(const WorkflowRun& run,
                                            const std::optional<CheckoutComparison>& comparison);

}  // namespace quorvel::workflow
