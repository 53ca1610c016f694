/*
 * Fills the command table by passing it, with one shared set of hooks, to three parts.
 */
#include "settings/more_commands.h"

namespace quorvel::settings {

void add_more_settings_commands(std::vector<command::Command>& commands, MoreSettingsHooks hooks) {
  add_dictation_commands(commands, hooks);
  add_intake_commands(commands, hooks);
  add_repository_commands(commands, hooks);
}

}  // namespace quorvel::settings
