// The interface's commands over the standing permission rules:
// `permission_rules_list` (every project and session rule) and
// `permission_rule_remove` (one row, then the list). Both run as tasks;
// failures answer with the error's own sentence.
//
// Called once, by the dispatch, while it builds its table.
#pragma once

#include <vector>

#include "permissions/standing_rules.h"
#include "platform/command/command.h"

namespace quorvel::permissions {

// `sources` defaults to the application's rules file, registry and index.
void add_permission_commands(std::vector<command::Command>& commands,
                             StandingRuleSources sources = default_standing_rule_sources());

}  // namespace quorvel::permissions
