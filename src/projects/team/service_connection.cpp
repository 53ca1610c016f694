/*
 * Resolves a project to its workspace, and the workspace's live connection to the key stored under
 * that connection's name, returning all three parts only when the key exists.
 */
#include "projects/team/service_connection.h"

#include "projects/workspaces/workspace_lookups.h"
#include "projects/workspaces/workspace_storage.h"

namespace quorvel::projects {

Result<std::optional<ServiceConnection>> project_service_connection(const WorkspaceEnv& env,
                                                                    std::string_view project_path) {
  const std::string id = QV_TRY(workspace_id_of_project(env, project_path));
  const Workspace workspace = QV_TRY(find_workspace(env, id));
  if (!workspace.nimbra) return std::optional<ServiceConnection>();
  // Refers into the local `workspace`, so the address and corpus id are copied into the result.
  const NimbraConnection& connection = *workspace.nimbra;
  auto key = QV_TRY(workspace_credentials(env, id, connection_key_name(connection)));
  if (!key) return std::optional<ServiceConnection>();
  return std::optional<ServiceConnection>(
      ServiceConnection{connection.base_url, std::move(*key), connection.corpus_id});
}

}  // namespace quorvel::projects
