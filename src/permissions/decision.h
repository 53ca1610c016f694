// The tool-call decision: every tool call of an agent that the agent-side
// extension does not settle by itself is answered here with one of three
// verdicts: it runs (Allow, with a short reason), it is refused (Blocked,
// with a sentence the model reads), or the user is asked (Ask, with a card).
//
// The steps, in order: host commands, cloud limits, the tool-specific checks
// (MCP server start, workspace memory, workspace code index), notes and
// context management, the session's mode (plan allows only what reads;
// bypassPermissions allows all but what the bypass guard questions), the
// admission of a workflow seat's root agent, and finally the granted rules
// (the project's from "permissions.json", then the session's) with the
// read-only classification of shell commands and the project fence for
// file edits.
//
// Callers: the extension-request router, once per permission envelope, with
// the session's shared context; several decisions may run at once for one
// session (its agent and its subagents). `decide_tool_permission` blocks on
// the file system and on the services it is given: call it from a worker
// thread. It holds no lock of its own; the session-rule registry's mutex is
// held only while the rules are copied, and the rules file is read without
// `rules_file_lock`, so a decision sees the file just before or just after a
// concurrent grant. It never fails: every failure becomes a verdict or is
// logged and passed over.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "permissions/request.h"
#include "permissions/rule.h"
#include "permissions/rules_file.h"
#include "permissions/session_rules.h"
#include "permissions/shell_command.h"

namespace quorvel::permissions {

// What the decision asks of areas outside the permission layer. Each member
// may be empty; what an empty one means is said beside it. Members are
// called from the deciding thread and must be safe to call from any thread.
struct DecisionServices {
  // Whether a workflow command runs for the session or the workflow store
  // holds an active run of it; an error when that cannot be told, which
  // admits a seat's root agent as a run would. Empty: always an error.
  std::function<Result<bool>(std::string_view session_id)> session_has_active_run;
  // Whether the workspace that owns the project has a team-service
  // connection; nullopt when the lookup failed. Empty: nullopt.
  std::function<std::optional<bool>(std::string_view project_path)> workspace_has_team_service;
  // The intake section's "bypassGuard" switch; an error when the settings
  // cannot be read (the guard then counts as on). Empty: on.
  std::function<Result<bool>()> bypass_guard_enabled;
  // The intake classifier's answers to the command danger questions (hook
  // "bypass" or "command", the subject "{session}#{call}", the command line,
  // the working directory), keyed by question id; nullopt when there is no
  // classifier for the directory or it gave no answers. Empty: nullopt.
  std::function<std::optional<Json>(std::string_view hook, std::string_view subject,
                                    std::string_view command, std::string_view cwd)>
      judge_command_danger;
  // The session-rule registry. Null: the session has no rules.
  const SessionRules* session_rules = nullptr;
};

// The application's services: the process's session rules, the workspace
// registry, the settings; no workflow engine and no intake classifier yet.
DecisionServices default_decision_services();

PermissionVerdict decide_tool_permission(const PermissionContext& context,
                                         const PermissionRequest& request,
                                         const DecisionServices& services);

// What kind of call a request is.
struct CommandCall {
  std::string text;
};
struct EditCall {
  // Absent: the changed files cannot be told.
  std::optional<std::vector<std::string>> targets;
};
struct OtherCall {};
using ToolCallKind = std::variant<CommandCall, EditCall, OtherCall>;

ToolCallKind classify_tool_call(const PermissionRequest& request);

// The paths an apply_patch text names ("*** Add File: ", "*** Update File: ",
// "*** Delete File: ", "*** Move to: "), resolved against the base, in order.
std::vector<std::string> patch_edit_paths(std::string_view patch, std::string_view base);

// The project's rules in file order, then the session's in grant order.
std::vector<Rule> granted_rules(const PermissionContext& context, const SessionRules* sessions);

// The first command rule whose words are the simple command's first words.
// A rule of no words matches nothing.
const Rule* matching_command_rule(const std::vector<Rule>& rules, const SimpleCommand& command);
// The first edits rule whose folder holds the path.
const Rule* covering_edits_rule(const std::vector<Rule>& rules, std::string_view path);

// "write" and "edit", and "bash" with a command that is not read-only.
bool is_root_seat_write(const PermissionRequest& request);

}  // namespace quorvel::permissions
