/*
 * Joins two stores of granted rules, the rules file for projects and the in-memory registry for
 * sessions, into one list of rows, and turns rows into JSON and back. A row from
 * list_standing_rules() can go out through standing_rule_json(), return through
 * read_standing_rule() and be handed to remove_standing_rule(), which picks the store by scope.
 * Removal ends by listing again, so its caller gets the rows as they are afterwards. The stores
 * are reached through StandingRuleSources.
 */
#include "permissions/standing_rules.h"

#include <fmt/format.h>

#include "permissions/rules_file.h"

namespace quorvel::permissions {
namespace {

using OJson = nlohmann::ordered_json;

Result<std::string> text_member(const OJson& object, const char* key) {
  auto member = object.find(key);
  if (member == object.end()) return fail(fmt::format("missing field `{}`", key));
  if (!member->is_string()) return fail(fmt::format("`{}` is not a string", key));
  return member->get<std::string>();
}

// Absent and null both succeed with an empty optional, which matches the null that
// standing_rule_json() writes; another type is an error.
Result<std::optional<std::string>> optional_text_member(const OJson& object, const char* key) {
  auto member = object.find(key);
  if (member == object.end() || member->is_null()) return std::optional<std::string>{};
  if (!member->is_string()) return fail(fmt::format("`{}` is not a string", key));
  return std::optional<std::string>{member->get<std::string>()};
}

Result<Rule> read_rule_argument(const OJson& value) {
  if (!value.is_object()) return fail("`rule` is not an object");
  const std::string tag = QV_TRY(text_member(value, "kind"));
  // The position of the tag becomes the enum value, so `kRuleKindTags` must keep the order of
  // `RuleKind`. The kind then decides which member holds the rule's text.
  for (std::size_t i = 0; i < kRuleKindTags.size(); ++i) {
    if (tag != kRuleKindTags[i]) continue;
    const auto kind = static_cast<RuleKind>(i);
    const std::string field(field_name(kind));
    return Rule{kind, QV_TRY(text_member(value, field.c_str()))};
  }
  return fail("unknown rule kind");
}

}  // namespace

// The JSON type keeps insertion order, so members appear in the order they are set here.
OJson standing_rule_json(const StandingRule& row) {
  OJson out = OJson::object();
  out["scope"] = row.scope == RuleScope::kProject ? "project" : "session";
  out["project"] = row.project;
  out["sessionId"] = row.session_id ? OJson(*row.session_id) : OJson(nullptr);
  out["sessionTitle"] = row.session_title ? OJson(*row.session_title) : OJson(nullptr);
  OJson rule = OJson::object();
  rule["kind"] = kind_tag(row.rule.kind);
  rule[std::string(field_name(row.rule.kind))] = row.rule.text;
  out["rule"] = std::move(rule);
  return out;
}

OJson standing_rules_json(const std::vector<StandingRule>& rows) {
  OJson out = OJson::array();
  for (const StandingRule& row : rows) out.push_back(standing_rule_json(row));
  return out;
}

// The first problem found is the one reported. A session row without `sessionId` is accepted here
// and refused only by remove_standing_rule().
Result<StandingRule> read_standing_rule(const OJson& value) {
  if (!value.is_object()) return fail("expected an object");
  StandingRule row;
  const std::string scope = QV_TRY(text_member(value, "scope"));
  if (scope == "project") {
    row.scope = RuleScope::kProject;
  } else if (scope == "session") {
    row.scope = RuleScope::kSession;
  } else {
    return fail("`scope` is neither \"session\" nor \"project\"");
  }
  row.project = QV_TRY(text_member(value, "project"));
  row.session_id = QV_TRY(optional_text_member(value, "sessionId"));
  row.session_title = QV_TRY(optional_text_member(value, "sessionTitle"));
  auto rule = value.find("rule");
  if (rule == value.end()) return fail("missing field `rule`");
  row.rule = QV_TRY(read_rule_argument(*rule));
  return row;
}

StandingRuleSources default_standing_rule_sources() {
  return {rules_file_path, &session_rules(),
          [] { return store::session_index().session_index_snapshot(); }};
}

Result<std::vector<StandingRule>> list_standing_rules(const StandingRuleSources& sources) {
  const auto path = QV_TRY(sources.rules_file());
  const RulesFile file = load_rules_or_empty(path);
  std::vector<StandingRule> rows;
  for (const auto& [key, project] : file.projects) {
    for (const Rule& rule : project_rules_of(file, key)) {
      rows.push_back({RuleScope::kProject, key, std::nullopt, std::nullopt, rule});
    }
  }
  const auto entries = sources.sessions->all_entries();
  store::SharedSessionRows index;
  // The index only supplies project paths and titles, so it is not read when no session has rules.
  // If it fails or does not know a session, the rules are still listed, with an empty project and
  // no title.
  if (!entries.empty() && sources.session_index) {
    if (auto snapshot = sources.session_index()) index = std::move(*snapshot);
  }
  for (const auto& [session_id, rules] : entries) {
    const store::SessionIndexItem* item = nullptr;
    if (index) {
      for (const auto& candidate : *index) {
        if (candidate.session_id == session_id) {
          item = &candidate;
          break;
        }
      }
    }
    for (const Rule& rule : rules) {
      rows.push_back({RuleScope::kSession, item ? item->project_path : std::string(), session_id,
                      item ? std::optional<std::string>(item->title) : std::nullopt, rule});
    }
  }
  return rows;
}

Result<std::vector<StandingRule>> remove_standing_rule(const StandingRuleSources& sources,
                                                       const StandingRule& row) {
  // The path is resolved first for both scopes, so a failure here leaves the registry unchanged
  // too.
  const auto path = QV_TRY(sources.rules_file());
  if (row.scope == RuleScope::kProject) {
    QV_TRY_VOID(remove_project_rule(path, row.project, row.rule));
  } else {
    if (!row.session_id) return fail(std::string(kSessionGrantNamesSession));
    // Only the id and the rule select what goes; the row's project and title are ignored. Removing
    // a rule that is already gone is no error.
    sources.sessions->remove_session_rule(*row.session_id, row.rule);
  }
  return list_standing_rules(sources);
}

}  // namespace quorvel::permissions
