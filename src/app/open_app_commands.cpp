/*
 * Registers two asynchronous commands that pass straight through to the desktop functions. The
 * readers of `open_in_app` must keep the order of the lambda's parameters: both are strings, so a
 * swap would still compile.
 */
#include "app/open_app_commands.h"

#include <string>

#include "platform/desktop/other_apps.h"

namespace quorvel::app {

void add_open_app_commands(std::vector<command::Command>& commands) {
  namespace arg = command::arg;
  constexpr auto kTask = command::CommandKind::kAsynchronous;
  commands.push_back(command::make_command("list_open_apps", kTask,
                                           [] { return desktop::installed_other_apps(); }));
  commands.push_back(command::make_command(
      "open_in_app", kTask,
      [](std::string app_path, std::string path) {
        return desktop::open_in_other_app(app_path, path);
      },
      arg::text("appPath"), arg::text("path")));
}

}  // namespace quorvel::app
