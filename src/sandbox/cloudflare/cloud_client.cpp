/*
 * Turns a project path, a task id or a sandbox id into a client that can call the cloud sandbox
 * service, and builds the requests such a client sends. The path leads to a workspace, the
 * workspace to its stored key, and the key is joined with a checked base URL and the shared HTTP
 * client; the task and sandbox variants add a task credential on top. Requests carry either the
 * workspace key or a task token, and the method and path decide which one fits. The HTTP client is
 * the only state kept here.
 */
#include "sandbox/cloudflare/cloud_client.h"

#include "base/text.h"
#include "projects/project_registry.h"
#include "projects/workspaces/team_service_records.h"
#include "projects/workspaces/workspace_lookups.h"
#include "projects/workspaces/workspace_storage.h"
#include "sandbox/cloudflare/task_credential.h"
#include "sandbox/store/state_record.h"
#include "settings/app_settings.h"

namespace quorvel::sandbox {
namespace {

projects::WorkspaceEnv workspaces_of(const CloudEnv& env) {
  return projects::resolved_workspace_env(env.workspaces);
}

// False for empty text, so "fs/" with no operation is not taken for a task's own call; a further
// slash, a digit or a query fails as well.
bool is_lowercase_word(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < 'a' || c > 'z') return false;
  return true;
}

}  // namespace

std::string configured_cloud_sandbox_url() {
  auto configured = settings::read_app_settings().cloud_sandbox_url;
  // A setting of only blanks counts as unset and falls through to the built-in address.
  if (configured && !text::trim(*configured).empty()) return std::string(text::trim(*configured));
  return std::string(kCloudSandboxEndpoint);
}

std::string endpoint_of(const CloudEnv& env) {
  return env.endpoint.empty() ? configured_cloud_sandbox_url() : env.endpoint;
}

const http::Client& sandbox_http_client() {
  // Never destroyed: background refreshers may still send while the process exits.
  static const http::Client* const client =
      new http::Client(std::chrono::seconds(120), std::chrono::seconds(15));
  return *client;
}

Result<std::string> cloud_sandbox_base_url(std::string_view text) {
  std::string trimmed(text);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  QV_TRY_VOID(validate_cloud_sandbox_url(trimmed));
  return trimmed;
}

Result<WorkspaceKey> workspace_key_for_project(std::string_view project_path, const CloudEnv& env) {
  const auto workspaces = workspaces_of(env);
  const auto id = QV_TRY(projects::workspace_for_path(workspaces, project_path));
  const auto workspace = QV_TRY(projects::find_workspace(workspaces, id));
  // A workspace without a connection, without a stored key or with a blank key ends in the same
  // sign-in message; errors from the lookups themselves pass through unchanged.
  if (!workspace.nimbra) return fail(std::string(kConnectWorkspace));
  const auto& connection = *workspace.nimbra;
  const auto name = projects::connection_key_name(connection.base_url, connection.corpus_id);
  const auto stored = QV_TRY(projects::workspace_credentials(workspaces, id, name));
  if (!stored) return fail(std::string(kConnectWorkspace));
  const auto key = text::trim(*stored);
  if (key.empty()) return fail(std::string(kConnectWorkspace));
  return WorkspaceKey{std::string(key), connection.corpus_id};
}

Result<std::string> cloud_sandbox_workspace_for_project(const std::optional<std::string>& path,
                                                        const CloudEnv& env) {
  if (path) {
    const auto trimmed = text::trim(*path);
    // A given path is returned without looking it up in the registry; a blank one is treated like
    // none.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  const auto data_dir = QV_TRY(workspaces_of(env).data_dir());
  for (const auto& project : QV_TRY(projects::load_projects_in(data_dir)))
    if (!project.archived) return project.path;
  return fail(std::string(kOpenAProject));
}

Result<CloudSandboxClient> cloud_sandbox_client_for_project(std::string_view project_path,
                                                            const CloudEnv& env) {
  CloudSandboxClient client;
  // The address is checked before the key is looked up, so a bad address fails without touching
  // the credentials.
  client.base_url = QV_TRY(cloud_sandbox_base_url(endpoint_of(env)));
  auto key = QV_TRY(workspace_key_for_project(project_path, env));
  client.workspace_key = std::move(key.key);
  client.vault = std::move(key.vault);
  client.http = &sandbox_http_client();
  return client;
}

Result<CloudTaskClient> cloud_client_for_task(std::string_view project_path,
                                              std::string_view task_id, const CloudEnv& env) {
  CloudTaskClient task{QV_TRY(cloud_sandbox_client_for_project(project_path, env)),
                       std::string(task_id)};
  // This may stay null; task_call_credential then returns null for every request.
  task.client.credential = find_task_credential(task_id);
  return task;
}

Result<CloudSandboxClient> cloud_client_for_sandbox(std::string_view sandbox_id,
                                                    const CloudEnv& env) {
  const auto state = QV_TRY(load_sandbox_state(sandbox_id));
  // The sandbox's record supplies the project path, so the key comes from that project's
  // workspace.
  auto client = QV_TRY(cloud_sandbox_client_for_project(state.source, env));
  client.credential = find_task_credential(sandbox_id);
  return client;
}

http::Request workspace_key_request(const CloudSandboxClient& client, std::string_view method,
                                    std::string_view path) {
  http::Request request;
  request.method = std::string(method);
  request.url = client.base_url + std::string(path);
  request.headers.emplace_back("Authorization", "Bearer " + client.workspace_key);
  if (client.vault) request.headers.emplace_back("x-quorvel-vault", *client.vault);
  return request;
}

http::Request task_token_request(const CloudSandboxClient& client, std::string_view method,
                                 std::string_view path, std::string_view token) {
  http::Request request;
  request.method = std::string(method);
  request.url = client.base_url + std::string(path);
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return request;
}

std::shared_ptr<CloudTaskCredential> task_call_credential(const CloudSandboxClient& client,
                                                          std::string_view method,
                                                          std::string_view path) {
  if (!client.credential) return nullptr;
  // The closing slash keeps ids apart: with task id "t1", "/v1/tasks/t1/exec" matches and leaves
  // "exec", while "/v1/tasks/t12/exec" does not match.
  const std::string prefix = "/v1/tasks/" + client.credential->task_id + "/";
  if (!path.starts_with(prefix)) return nullptr;
  const auto rest = path.substr(prefix.size());
  bool own = false;
  if (method == "POST")
    own = rest == "exec" || rest == "stop" || rest == "checkpoint" ||
          (rest.starts_with("fs/") && is_lowercase_word(rest.substr(3)));
  else if (method == "GET")
    own = rest == "status";
  return own ? client.credential : nullptr;
}

}  // namespace quorvel::sandbox
