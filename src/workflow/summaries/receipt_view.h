// The pieces of a run's receipt view: the blocking load of the run (as it
// stands or at a revision) with whether it is its workspace's newest run,
// and the JSON of check lines, tier reasons, evidence notes, the revert
// part, the review policy, the drift from the checkout and name-and-count
// lists. The receipt command decides the object around them.
//
// The load blocks (worker pool); the writers are pure.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/store/judgements.h"
#include "workflow/summaries/evidence_summary.h"

namespace quorvel::workflow {

struct ReceiptRun {
  WorkflowRun run;
  bool latest = false;
};
Result<ReceiptRun> load_run_for_receipt(const std::filesystem::path& database_path,
                                        std::string_view run_id, std::string_view session_id,
                                        std::optional<std::uint64_t> revision);

using OrderedJson = nlohmann::ordered_json;
OrderedJson check_list_json(const std::vector<CheckLine>& lines);
OrderedJson tier_reasons_json(const std::vector<TierReason>& reasons);
OrderedJson evidence_notes_json(const std::vector<EvidenceNote>& notes);
OrderedJson revert_json(const RevertInstructions& revert);
OrderedJson policy_json(const std::optional<ReviewPolicy>& policy);
OrderedJson drift_json(const std::optional<CheckoutComparison>& comparison);
OrderedJson name_count_json(const std::vector<store::NamedCount>& counts);

}  // namespace quorvel::workflow
