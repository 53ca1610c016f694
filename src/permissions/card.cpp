#include "permissions/card.h"

#include <fmt/format.h>

namespace quorvel::permissions {

using events::PermissionBehavior;
using events::PermissionOptionKind;

DialogOption once_option() {
  return {"once", "Allow once", PermissionOptionKind::Once, PermissionBehavior::Allow,
          std::nullopt};
}

DialogOption deny_option() {
  return {"deny", "Deny", PermissionOptionKind::Deny, PermissionBehavior::Deny, std::nullopt};
}

DialogOption session_option(const Rule& rule) {
  return {"session", fmt::format("Allow {} this session", rule_words(rule)),
          PermissionOptionKind::SessionRule, PermissionBehavior::Allow,
          Grant{GrantScope::kSession, rule}};
}

DialogOption always_option(const Rule& rule) {
  const auto kind = rule.kind == RuleKind::kEdits ? PermissionOptionKind::AlwaysDirectory
                                                  : PermissionOptionKind::AlwaysRule;
  return {"always", fmt::format("Always allow {}", rule_words(rule)), kind,
          PermissionBehavior::Allow, Grant{GrantScope::kAlways, rule}};
}

std::vector<DialogOption> card_options(const std::optional<Rule>& offered) {
  if (!offered) return {once_option(), deny_option()};
  return {once_option(), session_option(*offered), always_option(*offered), deny_option()};
}

}  // namespace quorvel::permissions
