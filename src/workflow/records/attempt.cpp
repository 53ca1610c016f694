#include "workflow/records/attempt.h"

namespace quorvel::workflow {
namespace {

bool has_text_id(const nlohmann::json& value) {
  return value.is_object() && value.contains("id") && value["id"].is_string();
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
    if (match != nullptr && *match != attempt) return true;
  }
  return false;
}

}  // namespace quorvel::workflow
