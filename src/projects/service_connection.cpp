/*
 * Finds the team-service connection of a project's workspace by reading the address and corpus id
 * as text fields of the workspace's record, then fetching the key stored under the name they form.
 */
#include "projects/service_connection.h"

#include "projects/workspace_lookups.h"
#include "projects/workspace_storage.h"

namespace quorvel::projects {

// Joins the parts unchanged: base "b" and corpus "c" give the prefix followed by "b/c". A trailing
// "/" on the base is kept, so a lookup needs the exact text the key was stored under.
std::string connection_key_name(std::string_view base_url, std::string_view corpus_id) {
  std::string name(kTeamServiceKeyPrefix);
  name.append(base_url).append("/").append(corpus_id);
  return name;
}

Result<std::optional<ServiceConnection>> project_service_connection(const WorkspaceEnv& env,
                                                                    std::string_view project_path) {
  const std::string id = QV_TRY(workspace_id_of_project(env, project_path));
  const Workspace workspace = QV_TRY(find_workspace(env, id));
  if (!workspace.nimbra) return std::optional<ServiceConnection>();
  auto base = record_text(*workspace.nimbra, "baseUrl");
  auto corpus = record_text(*workspace.nimbra, "corpusId");
  if (!base || !corpus) return std::optional<ServiceConnection>();
  // Must run before base and corpus are moved into the result below.
  auto key = QV_TRY(workspace_credentials(env, id, connection_key_name(*base, *corpus)));
  if (!key) return std::optional<ServiceConnection>();
  return std::optional<ServiceConnection>(
      ServiceConnection{std::move(*base), std::move(*key), std::move(*corpus)});
}

}  // namespace quorvel::projects
