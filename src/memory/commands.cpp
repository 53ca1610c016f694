#include "memory/commands.h"

#include "memory/hosted_memory.h"
#include "platform/command/arguments.h"

namespace quorvel::memory {

void add_memory_commands(std::vector<command::Command>& commands) {
  namespace arg = command::arg;
  // Answers null whatever the prefetch finds; the next session start reads the cache.
  commands.push_back(command::make_command(
      "prefetch_memory", command::CommandKind::kAsynchronous,
      [](std::string project_path) -> Result<void> {
        if (auto client = installed_memory_client())
          client->prefetch_workspace_memory(project_path);
        return ok();
      },
      arg::text("projectPath")));
}

}  // namespace quorvel::memory
