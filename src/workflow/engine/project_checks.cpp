/*
 * Pulls check commands, their bodies, skipped checks and the review policy out of the inspection
 * state, a JSON value whose shape is not assumed. The three sensor readers go through
 * project_sensors, and a missing or wrongly typed section yields an empty result instead of an
 * error.
 */
#include "workflow/engine/project_checks.h"

#include "base/text.h"
#include "workflow/engine/step_result.h"
#include "workflow/stages/redaction.h"
#include "workflow/stages/sensitive_paths.h"

namespace quorvel::workflow::engine {
namespace {

// Strips "CI=1 " first and the Python setting second, so "CI=1 PYTHONDONTWRITEBYTECODE=1 pytest"
// becomes "pytest". The numbers are the prefix lengths, trailing space included.
std::string_view without_prefixes(std::string_view command) {
  while (command.starts_with("CI=1 ")) command.remove_prefix(5);
  while (command.starts_with("PYTHONDONTWRITEBYTECODE=1 ")) command.remove_prefix(26);
  return command;
}

// The pointer refers into state and is valid only as long as state is.
const AnyJson* project_sensors(const AnyJson& state) {
  const auto* sensors = member(state, "project_sensors");
  return sensors && sensors->is_object() ? sensors : nullptr;
}

}  // namespace

std::vector<std::string> collect_project_check_commands(const AnyJson& state,
                                                        const std::vector<Contract>& contracts) {
  std::vector<std::string> kept;
  const auto* sensors = project_sensors(state);
  const auto* checks = sensors ? member(*sensors, "checks") : nullptr;
  if (!checks || !checks->is_array()) return kept;
  for (const auto& check : *checks) {
    if (!check.is_string()) continue;
    const auto& text = check.get_ref<const std::string&>();
    bool verified = false;
    for (const auto& contract : contracts) {
      for (const auto& command : contract.verification) {
        const std::string_view trimmed = text::trim(command);
        // Prefixes are dropped from the project's command only: a recorded "CI=1 npm test" is
        // covered by a contract's "npm test", but a recorded "npm test" is not covered by "CI=1
        // npm test".
        verified = verified || trimmed == text || trimmed == without_prefixes(text);
      }
    }
    if (!verified) kept.push_back(text);
  }
  return kept;
}

std::map<std::string, std::string> collect_sensor_bodies(const std::vector<std::string>& commands,
                                                         const AnyJson& state) {
  std::map<std::string, std::string> bodies;
  const auto* sensors = project_sensors(state);
  const auto* recorded = sensors ? member(*sensors, "bodies") : nullptr;
  if (!recorded) return bodies;
  for (const auto& command : commands) {
    // Commands with no recorded text get no entry, so the map can be smaller than the list.
    if (auto body = text_member(*recorded, command)) bodies[command] = *body;
  }
  return bodies;
}

std::optional<ReviewPolicy> read_review_file(const AnyJson& state) {
  const auto* review = member(state, "review");
  if (!review || !review->is_object()) return std::nullopt;
  return stages::review_policy_from_inspection(*review);
}

std::vector<SkippedCheck> collect_skipped_checks(const AnyJson& state) {
  constexpr std::size_t kSkippedChecksKept = 20;
  std::vector<SkippedCheck> checks;
  const auto* sensors = project_sensors(state);
  const auto* skipped = sensors ? member(*sensors, "skipped") : nullptr;
  if (!skipped || !skipped->is_array()) return checks;
  const std::vector<AnyJson> records(skipped->begin(), skipped->end());
  for (auto& [check, why] : stages::gate_check_reasons(records, kSkippedChecksKept)) {
    checks.push_back({std::move(check), std::move(why)});
  }
  return checks;
}

}  // namespace quorvel::workflow::engine
