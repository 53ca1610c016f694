/*
 * Compares and merges the attempts of a run. attempts_differ works on stored JSON and looks for an
 * attempt whose content differs between two records of a run. best_reader_branches works on typed
 * attempts and picks the best result for each research branch across retries. Neither changes its
 * input.
 */
#include "workflow/records/attempt.h"

namespace quorvel::workflow {
namespace {

bool has_text_id(const nlohmann::json& value) {
  return value.is_object() && value.contains("id") && value["id"].is_string();
}

// Higher is better. None means the status is not one of these four, for example a branch still
// running.
std::optional<int> branch_rank(const std::string& status) {
  if (status == "failed") return 0;
  if (status == "blocked") return 1;
  if (status == "partial") return 2;
  if (status == "completed") return 3;
  return std::nullopt;
}

std::size_t report_length(const WorkflowBranch& branch) {
  return branch.report ? branch.report->size() : 0;
}

}  // namespace

bool attempts_differ(std::optional<std::string_view> skip_id, const nlohmann::json& other_run,
                     const nlohmann::json& attempts) {
  if (!attempts.is_array()) return false;
  const nlohmann::json* others = nullptr;
  if (other_run.is_object() && other_run.contains("attempts")) others = &other_run["attempts"];
  for (const auto& attempt : attempts) {
    const bool with_id = has_text_id(attempt);
    if (with_id && skip_id && attempt["id"].get<std::string>() == *skip_id) continue;
    // Attempts without a text id are compared only when no skip_id is given, and then with the
    // first such attempt in the other record.
    if (!with_id && !skip_id) continue;
    if (others == nullptr || !others->is_array() || others->empty()) continue;
    const nlohmann::json* match = nullptr;
    for (const auto& candidate : *others) {
      const bool found = with_id ? has_text_id(candidate) && candidate["id"] == attempt["id"]
                                 : !has_text_id(candidate);
      if (found) {
        match = &candidate;
        break;
      }
    }
    // Compares the whole value, nested fields included.
    if (match != nullptr && *match != attempt) return true;
  }
  return false;
}

std::vector<WorkflowBranch> best_reader_branches(const std::vector<WorkflowAttempt>& attempts) {
  std::vector<const WorkflowAttempt*> research;
  for (const auto& attempt : attempts) {
    if (attempt.stage == WorkflowStage::research) research.push_back(&attempt);
  }
  std::vector<WorkflowBranch> readers;
  if (research.empty()) return readers;
  const auto& last = research.back()->branches;
  // The last attempt sets the number and order of the readers; extra branches in earlier attempts
  // are ignored.
  for (std::size_t slot = 0; slot < last.size(); ++slot) {
    if (!branch_rank(last[slot].status)) {
      readers.push_back(last[slot]);
      continue;
    }
    const WorkflowBranch* best = nullptr;
    int best_rank = -1;
    for (const auto* attempt : research) {
      if (slot >= attempt->branches.size()) continue;
      const auto& branch = attempt->branches[slot];
      const auto rank = branch_rank(branch.status);
      if (!rank) continue;
      // If a slot completed with a 900-character report and its retry failed, the first result is
      // kept. `>=` lets the later attempt win an exact tie.
      if (best == nullptr || *rank > best_rank ||
          (*rank == best_rank && report_length(branch) >= report_length(*best))) {
        best = &branch;
        best_rank = *rank;
      }
    }
    // Never null here: the last attempt is itself in `research` and its branch in this slot has a
    // rank.
    readers.push_back(*best);
  }
  return readers;
}

}  // namespace quorvel::workflow
