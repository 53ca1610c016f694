#include "memory/commands.h"

#include "memory/hosted_memory.h"
#include "memory/memory_entries.h"
#include "platform/command/arguments.h"

namespace quorvel::memory {
namespace {

using Json = nlohmann::ordered_json;

Result<Json> answer_of(Result<nlohmann::json> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return Json(std::move(*answer));
}

Result<std::shared_ptr<HostedMemoryClient>> client_or_fail() {
  auto client = installed_memory_client();
  if (!client) return fail(std::string(kMemoryServiceUnreachable));
  return client;
}

}  // namespace

void add_memory_commands(std::vector<command::Command>& commands) {
  namespace arg = command::arg;
  constexpr auto kTask = command::CommandKind::kAsynchronous;
  // Answers null whatever the prefetch finds; the next session start reads the cache.
  commands.push_back(command::make_command(
      "prefetch_memory", kTask,
      [](std::string project_path) -> Result<void> {
        if (auto client = installed_memory_client())
          client->prefetch_workspace_memory(project_path);
        return ok();
      },
      arg::text("projectPath")));
  commands.push_back(command::make_command(
      "memory_overview", kTask,
      [](std::string workspace_id) -> Result<Json> {
        auto client = QV_TRY(client_or_fail());
        return answer_of(memory_overview(*client, workspace_id));
      },
      arg::text("workspaceId")));
  commands.push_back(command::make_command(
      "memory_read", kTask,
      [](std::string workspace_id, std::string scope, std::string path) -> Result<Json> {
        auto client = QV_TRY(client_or_fail());
        return answer_of(read_memory_entry(*client, workspace_id, scope, path));
      },
      arg::text("workspaceId"), arg::text("scope"), arg::text("path")));
  commands.push_back(command::make_command(
      "memory_write", kTask,
      [](std::string workspace_id, std::string scope, std::string path, std::string content,
         Json revision) -> Result<Json> {
        auto client = QV_TRY(client_or_fail());
        return answer_of(write_memory_entry(*client, workspace_id, scope, path, content,
                                            nlohmann::json(revision)));
      },
      arg::text("workspaceId"), arg::text("scope"), arg::text("path"), arg::text("content"),
      arg::any("revision")));
}

}  // namespace quorvel::memory
