/*
 * Each member takes the lock first and then works on the map, and the reads return copies, so a
 * caller can keep using a result while other threads change the registry.
 */
#include "permissions/session_rules.h"

#include <algorithm>

namespace quorvel::permissions {

std::vector<Rule> SessionRules::session_rules_of(std::string_view session_id) const {
  std::lock_guard held(mutex_);
  auto entry = rules_.find(std::string(session_id));
  return entry == rules_.end() ? std::vector<Rule>{} : entry->second;
}

void SessionRules::grant_session_rule(std::string_view session_id, const Rule& rule) {
  std::lock_guard held(mutex_);
  // The lookup creates a missing entry. A new list holds no equal rule, so it gets this one at
  // once and no empty entry stays behind.
  std::vector<Rule>& list = rules_[std::string(session_id)];
  if (std::find(list.begin(), list.end(), rule) == list.end()) list.push_back(rule);
}

void SessionRules::remove_session_rule(std::string_view session_id, const Rule& rule) {
  std::lock_guard held(mutex_);
  auto entry = rules_.find(std::string(session_id));
  if (entry == rules_.end()) return;
  std::erase(entry->second, rule);
  if (entry->second.empty()) rules_.erase(entry);
}

void SessionRules::forget_session_rules(std::string_view session_id) {
  std::lock_guard held(mutex_);
  rules_.erase(std::string(session_id));
}

std::vector<std::pair<std::string, std::vector<Rule>>> SessionRules::all_entries() const {
  std::lock_guard held(mutex_);
  return {rules_.begin(), rules_.end()};
}

SessionRules& session_rules() {
  // Built on the first call, once even when threads race for it.
  static SessionRules registry;
  return registry;
}

}  // namespace quorvel::permissions
