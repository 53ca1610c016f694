// Every granted rule as the interface lists it: one `StandingRule` row per
// project rule of "permissions.json" (projects in byte order of their keys,
// rules in file order) followed by one per session rule (each session's
// rules together in grant order, sessions in no defined order), with the
// session's project and title from the session index. Also the removal of
// one row, which for a project rule rewrites the rules file.
//
// Threads: any worker thread (file work blocks). A project-rule removal
// holds `rules_file_lock` across its read and write; a session-rule removal
// takes only the registry's mutex. No lock is held while the index is read.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "permissions/rule.h"
#include "permissions/session_rules.h"
#include "store/session_index.h"

namespace quorvel::permissions {

enum class RuleScope { kSession, kProject };

struct StandingRule {
  RuleScope scope = RuleScope::kProject;
  // The project key, or for a session row the session's project path (empty
  // when the session is not in the index).
  std::string project;
  std::optional<std::string> session_id;
  std::optional<std::string> session_title;
  Rule rule;
  bool operator==(const StandingRule&) const = default;
};

inline constexpr std::string_view kSessionGrantNamesSession = "a session grant names its session";

// {"scope", "project", "sessionId", "sessionTitle", "rule": {"kind", field}},
// absent values as null.
nlohmann::ordered_json standing_rule_json(const StandingRule& row);
nlohmann::ordered_json standing_rules_json(const std::vector<StandingRule>& rows);
// "scope", "project" and "rule" required, the session members optional or
// null, other members ignored; the error describes the mismatch.
Result<StandingRule> read_standing_rule(const nlohmann::ordered_json& value);

// Where the listing reads from; the defaults are the application's.
struct StandingRuleSources {
  std::function<Result<std::filesystem::path>()> rules_file;
  SessionRules* sessions = nullptr;
  std::function<Result<store::SharedSessionRows>()> session_index;
};
StandingRuleSources default_standing_rule_sources();

// Fails only when the rules file's path cannot be resolved; an unreadable
// file gives no project rows, an unreadable index no projects or titles.
Result<std::vector<StandingRule>> list_standing_rules(const StandingRuleSources& sources);

// Removes the row's rule, then lists. Errors: "a session grant names its
// session", or the error of `remove_project_rule`.
Result<std::vector<StandingRule>> remove_standing_rule(const StandingRuleSources& sources,
                                                       const StandingRule& row);

}  // namespace quorvel::permissions
