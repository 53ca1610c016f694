// Read-only lookups over the workspace registry and the session index:
// which workspace a path, a project or a session belongs to, and the
// sessions of a workspace. Each call loads the registry afresh (with the
// owners the loader adds), takes no lock and writes nothing; a load error is
// passed on unchanged and never answered with "personal".
//
// Threads: any; the calls block on the file system, so call them from a worker.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "projects/workspaces/workspace_registry.h"
#include "store/session_index_item.h"

namespace quorvel::projects {

inline constexpr std::string_view kWorkspaceNoLongerExists = "Workspace no longer exists.";
inline constexpr std::string_view kWorkspacesFolderName = "workspaces";

Result<Workspace> find_workspace(const WorkspaceEnv& env, std::string_view id);

// The owner of any path: a workspace's storage directory, else the deepest
// owners key containing it, unless a session whose working directory holds
// the path more closely (a task's worktree) names its project's owner;
// "personal" when nothing claims it.
Result<std::string> workspace_for_path(const WorkspaceEnv& env, std::string_view path);

// The owner of exactly this project path, else "personal".
Result<std::string> workspace_id_of_project(const WorkspaceEnv& env, std::string_view project_path);

// Whether the row's project (exact key, else "personal") is owned by `workspace_id`.
bool session_in_workspace(const store::SessionIndexItem& row,
                          const std::map<std::string, std::string>& owners,
                          std::string_view workspace_id);

Result<std::vector<store::SessionIndexItem>> sessions_of_workspace(const WorkspaceEnv& env,
                                                                   std::string_view workspace_id);
Result<std::vector<std::string>> workspace_session_ids(const WorkspaceEnv& env,
                                                       std::string_view workspace_id);

// The owner of `project_path` in a loaded owners map: exact key, else "personal".
std::string owner_of(const std::map<std::string, std::string>& owners,
                     std::string_view project_path);

}  // namespace quorvel::projects
