/*
 * Answers two settings questions about a project's cloud sandbox and registers them as commands.
 * Both resolve the project to a workspace path first; one then reads the local workspace registry,
 * the other sends a health request. The health reply passes through a typed record before it is
 * handed on, so its shape is checked in one place.
 */
#include "sandbox/management/cloud_check_commands.h"

#include <fmt/format.h>

#include "base/json_codec.h"
#include "base/json_record.h"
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
  // Tested before the key lookup, so a workspace without a connection is answered with the request
  // to connect one, not with a key error. It also guards the two `workspace.nimbra->` reads below.
  if (!workspace.nimbra) return fail(std::string(kConnectWorkspace));
  // Only whether a key is there: the key itself stays here.
  (void)QV_TRY(workspace_key_for_project(path, env));
  return fmt::format("{} \u00b7 {}/{}", workspace.name, workspace.nimbra->workspace_name,
                     workspace.nimbra->corpus_name);
}

namespace {

struct CloudHealth {
  bool ok = false;
  std::string version;
  std::string image;
};
// Member order matters here: it is the order in which the values are expected when the reply is an
// array.
constexpr auto json_schema(json::For<CloudHealth>) {
  return json::record<CloudHealth>("CloudHealth", json::required("ok", &CloudHealth::ok),
                                   json::required("version", &CloudHealth::version),
                                   json::required("image", &CloudHealth::image));
}

}  // namespace

Result<nlohmann::ordered_json> read_cloud_health(const nlohmann::ordered_json& reply) {
  // Read from the reply's text, where a member given twice still shows.
  auto health = json::read<CloudHealth>(reply.dump());
  // The user-facing sentence stays fixed, and the parser's own error is kept as its cause.
  if (!health) return fail(Error::with_cause(std::string(kUnreadableHealth), health.error()));
  // Built anew from the three fields, so additional members of the reply are dropped and both
  // accepted forms come out as the same object.
  nlohmann::ordered_json out;
  out["ok"] = health->ok;
  out["version"] = health->version;
  out["image"] = health->image;
  return out;
}

Result<nlohmann::ordered_json> check_cloud_sandbox(const std::optional<std::string>& project,
                                                   const CloudEnv& env) {
  const std::string path = QV_TRY(cloud_sandbox_workspace_for_project(project, env));
  // Takes the resolved path, not `project`, so the client is made for the workspace already chosen
  // even when no project was given.
  const CloudSandboxClient client = QV_TRY(cloud_sandbox_client_for_project(path, env));
  const nlohmann::ordered_json reply = QV_TRY(send_cloud_request(client, "GET", "/v1/health"));
  return read_cloud_health(reply);
}

// Each command keeps its own copy of `environment` and calls it when run, not at registration.
// Whatever it captures must therefore stay valid as long as the commands do.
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
