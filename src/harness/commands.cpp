#include "harness/commands.h"

#include "harness/agent_availability.h"

namespace quorvel::harness {

void add_harness_commands(std::vector<command::Command>& commands) {
  commands.push_back(
      command::make_command("agent_availability", command::CommandKind::kAsynchronous,
                            []() -> Result<command::Json> { return agent_availability(); }));
}

}  // namespace quorvel::harness
