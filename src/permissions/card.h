// A permission card: the question put to the user when the decision cannot
// settle a tool call, with its options in display order and the rule each
// option grants. The interface sees each option as an `events::PermissionOption`
// (id, label, kind, behavior); the grant stays on the host.
//
// Plain values; copy and move freely, use from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "events/permission_events.h"
#include "permissions/rule.h"

namespace quorvel::permissions {

enum class GrantScope { kSession, kAlways };

struct Grant {
  GrantScope scope = GrantScope::kSession;
  Rule rule;
  bool operator==(const Grant&) const = default;
};

struct DialogOption {
  std::string id;
  std::string label;
  events::PermissionOptionKind kind = events::PermissionOptionKind::Once;
  events::PermissionBehavior behavior = events::PermissionBehavior::Allow;
  std::optional<Grant> grant;
  bool operator==(const DialogOption&) const = default;

  // What the interface is shown of it.
  events::PermissionOption shown() const { return {id, label, kind, behavior}; }
};

struct PermissionCard {
  std::string title;
  std::string description;
  std::vector<DialogOption> options;
  // The file the call would change, for cards about one file.
  std::optional<std::string> blocked_path;
  // "{session id}#{call id}" when the intake classifier judged the command.
  std::optional<std::string> judgement_subject;
  // The event's `decisionReasonType`: "mode", "workingDir", "safetyCheck",
  // "mcpTool", "unknownTool", "sharedProjectMemory", "mcpServer" or
  // "sharedWorkspaceMemory".
  std::string reason_kind;
  bool operator==(const PermissionCard&) const = default;
};

DialogOption once_option();
DialogOption deny_option();
// "Allow {words} this session" granting the rule for the session.
DialogOption session_option(const Rule& rule);
// "Always allow {words}" granting the rule for the project; kind
// always_directory for an edits rule, always_rule otherwise.
DialogOption always_option(const Rule& rule);

// Once and Deny, with Session and Always between them when a rule is offered.
std::vector<DialogOption> card_options(const std::optional<Rule>& offered);

}  // namespace quorvel::permissions
