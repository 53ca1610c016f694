/*
 * Adds three asynchronous commands over the installed-font database to the command table. Each
 * handler asks for the database when it runs, so adding the commands does not itself ask for it.
 */
#include "app/font_commands.h"

#include <string>

#include "base/hash.h"
#include "platform/desktop/installed_fonts.h"

namespace quorvel::app {

void add_font_commands(std::vector<command::Command>& commands) {
  namespace arg = command::arg;
  constexpr auto kTask = command::CommandKind::kAsynchronous;
  commands.push_back(command::make_command("list_system_fonts", kTask, [] {
    return desktop::font_family_names(desktop::installed_font_database());
  }));
  commands.push_back(command::make_command(
      "installed_font_faces", kTask,
      [](std::string family) {
        return desktop::font_family_faces(desktop::installed_font_database(), family);
      },
      arg::text("family")));
  // A path that cannot be read returns the reader's error instead of text. The bytes 00 01 00 00
  // go out as "AAEAAA==".
  commands.push_back(command::make_command(
      "read_installed_font", kTask,
      [](std::string path) -> Result<std::string> {
        auto bytes = QV_TRY(desktop::read_font_file(desktop::installed_font_database(), path));
        return hash::base64_encode(bytes);
      },
      arg::text("path")));
}

}  // namespace quorvel::app
