/*
 * Puts two commands over the standing rules into the dispatch table. Both handlers share one
 * immutable set of sources, and both answer through rows_reply with the full list as JSON, so a
 * caller that has just removed a row gets the new state in the same reply.
 */
#include "permissions/commands.h"

#include <memory>

namespace quorvel::permissions {
namespace {

using command::Json;
constexpr command::CommandKind kTask = command::CommandKind::kAsynchronous;
constexpr std::string_view kRemoveCommand = "permission_rule_remove";

Result<Json> rows_reply(const Result<std::vector<StandingRule>>& rows) {
  if (!rows) return fail(rows.error());
  return Json(standing_rules_json(*rows));
}

}  // namespace

void add_permission_commands(std::vector<command::Command>& commands, StandingRuleSources sources) {
  // The handlers run after this function has returned, so each one holds a share of the sources,
  // not a reference to the parameter.
  auto shared = std::make_shared<const StandingRuleSources>(std::move(sources));
  commands.push_back(command::make_command(
      "permission_rules_list", kTask,
      [shared]() -> Result<Json> { return rows_reply(list_standing_rules(*shared)); }));
  commands.push_back(command::make_command(
      kRemoveCommand, kTask,
      [shared](const Json& argument) -> Result<Json> {
        auto row = read_standing_rule(argument);
        if (!row) {
          return fail(command::invalid_argument_error("rule", kRemoveCommand, row.error().text()));
        }
        return rows_reply(remove_standing_rule(*shared, *row));
      },
      command::arg::record("rule")));
}

}  // namespace quorvel::permissions
