#include "app/dispatch.h"

#include <fmt/format.h>

#include <cstdlib>

#include "app/answered_at_once.h"
#include "app/keep_awake.h"
#include "app/pending_commands.h"
#include "base/log.h"
#include "settings/app_settings.h"
#include "settings/commands.h"

namespace quorvel::app {

std::vector<Command> application_commands() {
  std::vector<Command> commands;
  add_lifecycle_commands(commands);
  add_answered_at_once_commands(commands);
  settings::add_settings_commands(
      commands, {.keep_awake_changed = [] {
        // No session area yet: nothing is working, so the lock is not wanted.
        update_keep_awake(keep_awake_wanted(settings::read_app_settings().keep_awake, {}));
      }});
  add_pending_commands(commands);
  return commands;
}

const CommandTable& command_table() {
  static const CommandTable table = [] {
    auto built = CommandTable::build(application_commands());
    if (!built) {
      log::error("qib_lib", "[dispatch] {}", built.error().text());
      log::flush();
      fmt::print(stderr, "{}\n", built.error().text());
      std::abort();
    }
    return std::move(*built);
  }();
  return table;
}

bool dispatch_command(shell::CommandCall&& call) {
  return command_table().dispatch(std::move(call));
}

}  // namespace quorvel::app
