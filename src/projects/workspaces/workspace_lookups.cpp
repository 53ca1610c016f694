/*
 * Joins two sources to answer ownership questions: the registry's owners map, keyed by project
 * path, and the working directories and project paths in the session rows. The path, project and
 * session lookups share `owner_of` for their fallback to personal. Nothing is kept between calls,
 * so two successive lookups can see different registries.
 */
#include "projects/workspaces/workspace_lookups.h"

#include <filesystem>

#include "base/paths.h"

namespace quorvel::projects {
std::string owner_of(const std::map<std::string, std::string>& owners,
                     std::string_view project_path) {
  // Only an exact key matches: with just "/a" in the map, "/a/b" yields personal.
  auto found = owners.find(std::string(project_path));
  return found == owners.end() ? std::string(kPersonalWorkspaceId) : found->second;
}

Result<Workspace> find_workspace(const WorkspaceEnv& env, std::string_view id) {
  const WorkspaceRegistry registry = QV_TRY(load_workspace_registry(env));
  if (const Workspace* workspace = find_in(registry, id)) return *workspace;
  return fail(std::string(kWorkspaceNoLongerExists));
}

Result<std::string> workspace_for_path(const WorkspaceEnv& env, std::string_view path) {
  const WorkspaceRegistry registry = QV_TRY(load_workspace_registry(env));
  auto data_dir = env.data_dir();
  if (!data_dir) return fail(Error::message(data_dir.error().text()));
  const std::filesystem::path storage_root = *data_dir / kWorkspacesFolderName;
  // Storage directories are tested first, so a path inside one is answered without reading the
  // session rows.
  for (const Workspace& workspace : registry.workspaces) {
    if (paths::is_within((storage_root / workspace.id).string(), path)) return workspace.id;
  }

  // Keys iterate in byte order, so ">=" keeps the last of equal lengths.
  const std::pair<const std::string, std::string>* owner_match = nullptr;
  for (const auto& entry : registry.owners) {
    if (!paths::is_within(entry.first, path)) continue;
    // Containing keys are nested, so the longest is the deepest: for "/a/b/c", key "/a/b" (4)
    // replaces "/a" (2).
    if (!owner_match || entry.first.size() >= owner_match->first.size()) owner_match = &entry;
  }

  auto rows = env.session_rows();
  if (!rows) return fail(Error::message(rows.error().text()));
  const store::SessionIndexItem* session_match = nullptr;
  // A failed read ends the lookup, but an empty optional only means that no session competes.
  if (*rows) {
    for (const auto& row : **rows) {
      if (!paths::is_within(row.cwd, path)) continue;
      if (!session_match || row.cwd.size() >= session_match->cwd.size()) session_match = &row;
    }
  }
  // The comparison is strict, so an owners key as long as the working directory wins. With key
  // "/r" and a session in "/r/wt", "/r/wt/x" goes to the session (2 < 5), whose project path, not
  // its directory, is then looked up.
  if (session_match && (!owner_match || owner_match->first.size() < session_match->cwd.size())) {
    return owner_of(registry.owners, session_match->project_path);
  }
  if (owner_match) return owner_match->second;
  return std::string(kPersonalWorkspaceId);
}

Result<std::string> workspace_id_of_project(const WorkspaceEnv& env,
                                            std::string_view project_path) {
  const WorkspaceRegistry registry = QV_TRY(load_workspace_registry(env));
  return owner_of(registry.owners, project_path);
}

bool session_in_workspace(const store::SessionIndexItem& row,
                          const std::map<std::string, std::string>& owners,
                          std::string_view workspace_id) {
  return owner_of(owners, row.project_path) == workspace_id;
}

// An unknown id gives an empty list, not an error; personal also collects sessions whose project
// has no owners key.
Result<std::vector<store::SessionIndexItem>> sessions_of_workspace(const WorkspaceEnv& env,
                                                                   std::string_view workspace_id) {
  const WorkspaceRegistry registry = QV_TRY(load_workspace_registry(env));
  auto rows = env.session_rows();
  if (!rows) return fail(Error::message(rows.error().text()));
  std::vector<store::SessionIndexItem> found;
  if (*rows) {
    for (const auto& row : **rows) {
      if (session_in_workspace(row, registry.owners, workspace_id)) found.push_back(row);
    }
  }
  return found;
}

Result<std::vector<std::string>> workspace_session_ids(const WorkspaceEnv& env,
                                                       std::string_view workspace_id) {
  const auto rows = QV_TRY(sessions_of_workspace(env, workspace_id));
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  // Ids keep the row order, and repeats are not removed.
  for (const auto& row : rows) ids.push_back(row.session_id);
  return ids;
}

}  // namespace quorvel::projects
