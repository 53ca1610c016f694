// The interface's project commands: list_projects, add_project,
// move_project_here, set_last_selected_project, set_project_archived,
// remove_project, and the folder commands quick_start_folder and
// create_project_folder. They are thin bodies over the project registry and
// the project folders; a failure replies with its message alone, never its
// causes.
//
// Which workspace owns a project lives in the workspace registry, which
// this file does not know: `add_project` and `move_project_here` reach it
// through `ProjectCommandHooks`, given by the dispatch.
//
// Called once, by the dispatch, while it builds its table; the hooks are
// called on worker threads, one call at a time per command call.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"
#include "projects/files/file_index.h"
#include "projects/project_registry.h"

namespace quorvel::projects {

// The built-in workspace, owner of every path the owners map does not name.
inline constexpr std::string_view kPersonalWorkspace = "personal";

inline constexpr std::string_view kChooseActiveWorkspace = "Choose an active workspace.";
inline constexpr std::string_view kBelongsToAnotherWorkspace =
    "This repository belongs to another workspace. Move it here to work on it in this one; its "
    "running tasks have to stop first. To use it in both workspaces, add a separate clone.";
inline constexpr std::string_view kInsideAnotherCorpus =
    "This repository is inside another workspace's corpus.";

// "{path} is not a folder. A project is a folder.": adding a plain file.
std::string not_a_folder(std::string_view path);

// What adding a project needs to know of one workspace.
struct WorkspaceSummary {
  std::string id;
  bool archived = false;
  std::optional<std::string> corpus_root;  // the root of its corpus connection, if any
};

// The workspace registry as loaded: its workspaces in order and the owners
// map from project path to workspace id (with the owners loading supplies).
struct OwnershipView {
  std::vector<WorkspaceSummary> workspaces;
  std::map<std::string, std::string> owners;
};

using OwnershipCheck = std::function<Result<void>(const OwnershipView&)>;

struct ProjectCommandHooks {
  // Called with the project registry's lock held and its file read once
  // (`project_paths`, in its order). Under the workspace registry's lock
  // (taken second): loads the registry with those projects, calls `check`
  // with its view and, when the check passes, makes `workspace_id` the
  // owner of `path` and saves the whole registry before releasing the lock.
  // A failing check or load or save is returned unchanged and nothing is
  // saved. Must not read "projects.json" itself.
  std::function<Result<void>(const std::string& path, const std::string& workspace_id,
                             const std::vector<std::string>& project_paths,
                             const OwnershipCheck& check)>
      claim_project;
  // Hands the project at `path` (canonical) to the workspace, stopping what
  // has to stop first; its error is the command's reply as it comes. The
  // dispatch binds the session manager the move needs.
  std::function<Result<void>(const std::string& path, const std::string& workspace_id)>
      move_project_to_workspace;
};

// The checks of `add_project` against a loaded registry: `target` must be an
// active workspace; a known project (in `projects`, else in the owners map)
// must be owned by it; and the path must not lie in another workspace's
// corpus. Answers the refusal sentence on failure.
Result<void> check_project_claim(const OwnershipView& registry,
                                 const std::vector<Project>& projects, const std::string& canonical,
                                 const std::string& target);

void add_project_commands(std::vector<command::Command>& commands, ProjectCommandHooks hooks);

// Registers warm_file_index and search_files.
void add_file_search_commands(std::vector<command::Command>& commands);

}  // namespace quorvel::projects
