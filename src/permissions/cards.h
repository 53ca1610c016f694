// The cards the decision draws, one builder each, with the small text
// helpers their texts use: the asker phrase, the shortened command, the rule
// a command card offers and the folder an edit card offers.
//
// Pure functions (the edit-folder test resolves links, reading the file
// system); any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "permissions/card.h"
#include "permissions/request.h"
#include "permissions/rule.h"
#include "permissions/shell_command.h"

namespace quorvel::permissions {

// "The {label or id} subagent", else "The agent".
std::string asker(const PermissionRequest& request);

// The first line (a carriage return before its line feed removed), cut to
// 120 characters with "…" when longer.
std::string command_display(std::string_view command);

// The command prefix a card offers for one simple command, or none.
std::optional<std::string> suggest_command_rule(const SimpleCommand& words);

// The folder is the root, directly below it, or the home folder or one of
// its ancestors (as written or resolved): no edits rule is offered for it.
bool edits_folder_too_broad(std::string_view folder, const std::optional<std::string>& home);
// The edits rule for the folder, unless it is too broad.
std::optional<Rule> offered_edits_rule(std::string_view folder);

PermissionCard bypass_guard_card(const PermissionRequest& request,
                                 const std::vector<std::string>& reasons,
                                 std::string judgement_subject);
PermissionCard unclassifiable_command_card(const PermissionRequest& request);
PermissionCard mode_command_card(const PermissionRequest& request, PermissionMode mode,
                                 const std::optional<Rule>& offered);
PermissionCard unknown_targets_card(const PermissionRequest& request);
PermissionCard git_directory_card(const PermissionRequest& request, std::string_view target);
PermissionCard outside_project_card(const PermissionRequest& request, std::string_view target);
PermissionCard manual_edit_card(const PermissionRequest& request, std::string_view project_path);
PermissionCard shared_project_note_card(const PermissionRequest& request);
PermissionCard mcp_tool_card(const PermissionRequest& request, const McpToolName& name);
PermissionCard unknown_tool_card(const PermissionRequest& request);
PermissionCard mcp_server_card(const PermissionRequest& request, std::string_view server,
                               std::string_view command_line);
PermissionCard workspace_finding_card(const PermissionRequest& request, std::string_view scope,
                                      std::string_view statement);

// A tool that is neither a command nor an edit: its tool rule allows it;
// else blocked in mode dontAsk; else its card.
PermissionVerdict decide_other_tool(PermissionMode mode, const PermissionRequest& request,
                                    const std::vector<Rule>& granted);

// "the session runs with \"don't ask\" and no rule allows `{}`"
std::string dont_ask_no_rule(std::string_view what);
// "allowed by the rule for {}" with the rule's words.
std::string allowed_by_rule(const Rule& rule);

}  // namespace quorvel::permissions
