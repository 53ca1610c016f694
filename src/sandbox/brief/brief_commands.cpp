/*
 * Registers the intake's two commands as asynchronous ones whose error text includes the causes,
 * each a thin wrapper that passes its arguments on.
 */
#include "sandbox/brief/brief_commands.h"

#include "platform/command/arguments.h"

namespace quorvel::sandbox::brief {

void add_brief_commands(std::vector<command::Command>& commands, BriefServices services) {
  using namespace command::arg;
  constexpr command::CommandStyle kStyle{command::CommandKind::kAsynchronous,
                                         command::ErrorText::kWithCauses};
  // Each lambda captures its own copy of the service it needs, because the services parameter is
  // gone once this function returns.
  commands.push_back(command::make_command(
      "brief_material", kStyle,
      [reader = services.material](const std::vector<std::string>& paths) {
        return read_brief_material(paths, reader);
      },
      texts("paths")));
  commands.push_back(command::make_command(
      "brief_ask", kStyle,
      [gateway = services.gateway](const std::string& project, const BriefInput& input) {
        return brief_ask(gateway, project, input);
      },
      text("project"), typed_record<BriefInput>("input")));
}

}  // namespace quorvel::sandbox::brief
