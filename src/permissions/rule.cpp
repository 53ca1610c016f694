/*
 * Supplies the tags and wording for rules and shortens paths below the home folder for display;
 * rule matching does not happen here.
 */
#include "permissions/rule.h"

#include <fmt/format.h>

#include "base/app_data_dir.h"

namespace quorvel::permissions {

// The enum value is the array index, so the enumerators and both name arrays must keep the same
// order. The rules file reader also turns an index back into a kind.
std::string_view kind_tag(RuleKind kind) { return kRuleKindTags[static_cast<std::size_t>(kind)]; }
std::string_view field_name(RuleKind kind) {
  return kRuleFieldNames[static_cast<std::size_t>(kind)];
}

std::string rule_words(const Rule& rule) {
  if (rule.kind == RuleKind::kEdits)
    return fmt::format("edits in {}", home_relative_path(rule.text));
  return fmt::format("`{}`", rule.text);
}

std::optional<std::string> home_folder() {
  auto home = user_home_dir();
  if (!home || home->empty()) return std::nullopt;
  return home->string();
}

std::string home_relative_path(std::string_view path, const std::optional<std::string>& home) {
  if (!home || !path.starts_with(*home)) return std::string(path);
  const std::string_view rest = path.substr(home->size());
  if (rest.empty()) return "~";
  if (rest[0] == '/') return fmt::format("~{}", rest);
  return std::string(path);
}

std::string home_relative_path(std::string_view path) {
  return home_relative_path(path, home_folder());
}

}  // namespace quorvel::permissions
