/*
 * Finds the word of a status or stage in the schema table that also defines its JSON form, so a
 * word is spelled in one place. The JSON helpers build on those lookups.
 */
#include "workflow/records/words.h"

namespace quorvel::workflow {
namespace {

template <typename Enum>
std::string_view word_of(Enum value) {
  for (const auto& [item, text] : json::detail::kSchema<Enum>.values) {
    if (item == value) return text;
  }
  // Reached only for a value the table lacks; the JSON helpers then give an empty string.
  return {};
}

}  // namespace

std::string_view status_word(WorkflowStatus status) { return word_of(status); }
std::string_view stage_word(WorkflowStage stage) { return word_of(stage); }

nlohmann::json run_status_to_json(WorkflowStatus status) {
  return std::string(status_word(status));
}

void serialize_run_status(WorkflowStatus status, json::Writer& writer) {
  writer.string(status_word(status));
}

nlohmann::json stage_to_json(WorkflowStage stage) { return std::string(stage_word(stage)); }

// A status added to the enum counts as inactive until it is listed here.
bool is_active(WorkflowStatus status) {
  return status == WorkflowStatus::running || status == WorkflowStatus::paused ||
         status == WorkflowStatus::cancelling || status == WorkflowStatus::needs_reconciliation;
}

}  // namespace quorvel::workflow
