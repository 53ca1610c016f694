// The rules granted for one session only (a card's "Allow {} this session"):
// one process-wide registry from session id to that session's rules in grant
// order, in memory only. A session with no rules has no entry; an entry
// leaves when its last rule is removed, when the session is deleted, or when
// the process ends. Stopping or restarting the session's agent keeps it.
//
// Threads: every member may be called from any thread. One mutex guards the
// registry; each operation holds it only for its own copy, insertion or
// removal, never across a wait or a file operation, and takes no other lock
// while holding it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "permissions/rule.h"

namespace quorvel::permissions {

class SessionRules {
 public:
  // A copy of the session's rules in grant order; empty when none.
  std::vector<Rule> session_rules_of(std::string_view session_id) const;
  // Appends the rule unless an equal one is there.
  void grant_session_rule(std::string_view session_id, const Rule& rule);
  // Removes every equal rule, and the entry when it becomes empty.
  void remove_session_rule(std::string_view session_id, const Rule& rule);
  // Removes the session's entry (the session was deleted).
  void forget_session_rules(std::string_view session_id);
  // A copy of every entry; the order of sessions is not defined.
  std::vector<std::pair<std::string, std::vector<Rule>>> all_entries() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<Rule>> rules_;
};

// The process's registry.
SessionRules& session_rules();

}  // namespace quorvel::permissions
