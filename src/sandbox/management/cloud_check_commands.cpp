#include "sandbox/management/cloud_check_commands.h"

#include <fmt/format.h>

#include "base/text.h"
#include "platform/command/arguments.h"
#include "projects/workspaces/workspace_lookups.h"
#include "projects/workspaces/workspace_storage.h"
#include "sandbox/cloudflare/cloud_request.h"

namespace quorvel::sandbox {

Result<std::string> cloud_sandbox_connection(const std::optional<std::string>& project,
                                             const CloudEnv& env) {
  const std::string path = QV_TRY(cloud_sandbox_workspace_for_project(project, env));
  const auto workspaces = projects::resolved_workspace_env(env.workspaces);
  const std::string id = QV_TRY(projects::workspace_for_path(workspaces, path));
  const projects::Workspace workspace = QV_TRY(projects::find_workspace(workspaces, id));
  if (!workspace.nimbra) return fail(std::string(kConnectWorkspace));
  // Only whether a key is there: the key itself stays here.
  (void)QV_TRY(workspace_key_for_project(path, env));
  return fmt::format("{} \u00b7 {}/{}", workspace.name, workspace.nimbra->workspace_name,
                     workspace.nimbra->corpus_name);
}

Result<nlohmann::ordered_json> read_cloud_health(const nlohmann::ordered_json& reply) {
  const nlohmann::ordered_json* ok = nullptr;
  const nlohmann::ordered_json* version = nullptr;
  const nlohmann::ordered_json* image = nullptr;
  if (reply.is_object()) {
    const auto member = [&](const char* key) {
      return reply.contains(key) ? &reply.at(key) : nullptr;
    };
    ok = member("ok");
    version = member("version");
    image = member("image");
  } else if (reply.is_array() && reply.size() == 3) {
    ok = &reply[0];
    version = &reply[1];
    image = &reply[2];
  }
  if (!ok || !version || !image || !ok->is_boolean() || !version->is_string() ||
      !image->is_string())
    return fail(std::string(kUnreadableHealth));
  nlohmann::ordered_json health;
  health["ok"] = *ok;
  health["version"] = *version;
  health["image"] = *image;
  return health;
}

Result<nlohmann::ordered_json> check_cloud_sandbox(const std::optional<std::string>& project,
                                                   const CloudEnv& env) {
  const std::string path = QV_TRY(cloud_sandbox_workspace_for_project(project, env));
  const CloudSandboxClient client = QV_TRY(cloud_sandbox_client_for_project(path, env));
  const nlohmann::ordered_json reply = QV_TRY(send_cloud_request(client, "GET", "/v1/health"));
  return read_cloud_health(reply);
}

void add_cloud_check_commands(std::vector<command::Command>& commands,
                              std::function<CloudEnv()> environment) {
  using namespace command::arg;
  constexpr auto kTask = command::CommandKind::kAsynchronous;
  commands.push_back(command::make_command(
      "cloud_sandbox_connection", kTask,
      [environment](const std::optional<std::string>& project) -> Result<command::Json> {
        return command::Json(QV_TRY(cloud_sandbox_connection(project, environment())));
      },
      optional_text("project")));
  commands.push_back(command::make_command(
      "check_cloud_sandbox", kTask,
      [environment](const std::optional<std::string>& project) -> Result<command::JsonText> {
        return command::JsonText{QV_TRY(check_cloud_sandbox(project, environment())).dump()};
      },
      optional_text("project")));
}

}  // namespace quorvel::sandbox
