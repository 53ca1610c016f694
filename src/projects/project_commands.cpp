/*
 * Registers the handlers behind the interface's project, folder and file search commands. Adding
 * and moving first turn the given path into the real folder path, the key that the project list,
 * the owners map and the hooks share; the commands that only touch an existing entry compare the
 * path as given. A change to the list loads, edits and saves the whole file under
 * `project_registry_lock()`. Ownership is reached through the hooks, and adding calls its hook
 * with that lock held, so code holding the workspace registry's lock must not wait for the project
 * registry's.
 */
#include "projects/project_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/app_data_dir.h"
#include "base/causes_shown.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/time.h"
#include "projects/project_folders.h"

namespace quorvel::projects {
namespace {

using command::Command;
namespace arg = command::arg;

constexpr command::CommandKind kTask = command::CommandKind::kAsynchronous;

// Workspaces are wired in by the dispatch; without them the commands that
// need them refuse instead of guessing an owner.
constexpr std::string_view kNoWorkspaces = "Workspaces are not available.";

// "~" and "~/..." name the home folder, as a shell reads them; a path
// resolved as it stands would be taken from the program's own folder.
std::string home_expanded(std::string_view path) {
  // Only a bare "~" or a leading "~/" is replaced; "~other/x" goes through unchanged. With the
  // home folder /home/u, "~/src" keeps its slash through substr(1) and becomes "/home/u/src". When
  // no home folder is found, the tilde stays in the path.
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  const auto home = paths::user_home_dir();
  if (!home) return std::string(path);
  return home->string() + std::string(path.substr(1));
}

// The path resolved as the file system has it; a failure replies with a
// sentence naming the folder and, unless it is simply missing, the system's
// own description. A project is a folder: anything else is refused.
Result<std::string> resolve(std::string_view path) {
  auto canonical = canonical_project_path(home_expanded(path));
  if (!canonical) {
    const Error& error = canonical.error();
    const std::string shown = text::to_valid_utf8(path);
    if (error.os_error() == ENOENT) return fail(fmt::format("There is no folder at {}.", shown));
    // `canonical_project_path` words each failure as "no such directory", which would mislead
    // when, say, permission was denied, so the cause beneath it is shown instead.
    return fail(fmt::format("The folder {} cannot be opened: {}.", shown,
                            error.cause() ? error.cause()->text() : error.text()));
  }
  std::error_code ignored;
  // This overload returns false instead of throwing, so a path whose type cannot be read is
  // refused here as well.
  if (!std::filesystem::is_directory(*canonical, ignored))
    return fail(not_a_folder(text::to_valid_utf8(path)));
  return canonical;
}

using ProjectList = std::vector<Project>;

// Gives the folder to the workspace, then lists it as just selected and answers the new list. The
// claim comes before the save, so a refused claim leaves the stored list as it was.
Result<ProjectList> add_project(const ProjectCommandHooks& hooks, const std::string& path,
                                const std::optional<std::string>& workspace_id) {
  const std::string target = workspace_id.value_or(std::string(kPersonalWorkspace));
  // Resolved before the lock is taken, so a slow disk does not hold up other users of the
  // registry.
  const std::string canonical = QV_TRY(resolve(path));
  if (!hooks.claim_project) return fail(std::string(kNoWorkspaces));
  // Lock order: the project registry's, then (inside the claim) the
  // workspace registry's; the file is read once, under the first.
  std::lock_guard hold(project_registry_lock());
  ProjectList list = QV_TRY(load_projects());
  std::vector<std::string> project_paths;
  project_paths.reserve(list.size());
  for (const Project& project : list) project_paths.push_back(project.path);
  // The check reads `list` by reference and needs it without the new path. Were the path noted
  // first, it would count as a known project without an owner, hence as one of "personal", and
  // claiming a new folder for another workspace would be refused.
  QV_TRY_VOID(
      hooks.claim_project(canonical, target, project_paths, [&](const OwnershipView& registry) {
        return check_project_claim(registry, list, canonical, target);
      }));
  QV_TRY_VOID(note_project_selected(list, canonical));
  QV_TRY_VOID(save_projects(list));
  return list;
}

// Lists the folder if it is new, hands it over, then records it again, which stamps it as selected
// now and yields the list to answer. No lock may be held here: `record_project` takes the registry
// lock itself, and a std::mutex cannot be locked twice by one thread.
Result<ProjectList> move_project_here(const ProjectCommandHooks& hooks, const std::string& path,
                                      const std::string& workspace_id) {
  const std::string canonical = QV_TRY(resolve(path));
  const ProjectList projects = QV_TRY(load_projects());
  if (std::ranges::find(projects, canonical, &Project::path) == projects.end()) {
    QV_TRY_VOID(record_project(canonical));
  }
  if (!hooks.move_project_to_workspace) return fail(std::string(kNoWorkspaces));
  QV_TRY_VOID(hooks.move_project_to_workspace(canonical, workspace_id));
  return record_project(canonical);
}

Result<void> set_last_selected_project(const std::string& path) {
  std::lock_guard hold(project_registry_lock());
  ProjectList list = QV_TRY(load_projects());
  auto entry = std::ranges::find(list, path, &Project::path);
  // An unlisted path counts as success and writes nothing; selecting never adds a project.
  if (entry == list.end()) return ok();
  entry->last_selected = now_iso8601();
  sort_projects(list);
  return save_projects(list);
}

// Loads, changes and saves under the registry's lock; the file is rewritten
// even when the change matched nothing.
template <typename Change>
Result<ProjectList> change_projects(Change change) {
  // Held from load to save. If it were released in between, two changes could start from the same
  // list and the later save would drop the earlier change.
  std::lock_guard hold(project_registry_lock());
  ProjectList list = QV_TRY(load_projects());
  change(list);
  QV_TRY_VOID(save_projects(list));
  return list;
}

}  // namespace

std::string not_a_folder(std::string_view path) {
  return fmt::format("{} is not a folder. A project is a folder.", path);
}

Result<void> check_project_claim(const OwnershipView& registry,
                                 const std::vector<Project>& projects, const std::string& canonical,
                                 const std::string& target) {
  // An archived target and an id that no workspace has get the same refusal.
  const bool active = std::ranges::any_of(registry.workspaces, [&](const WorkspaceSummary& w) {
    return w.id == target && !w.archived;
  });
  if (!active) return fail(std::string(kChooseActiveWorkspace));

  const auto owner = registry.owners.find(canonical);
  const bool known = owner != registry.owners.end() ||
                     std::ranges::find(projects, canonical, &Project::path) != projects.end();
  if (known) {
    // The owners map decides when it names the path; a listed project it does not name belongs to
    // "personal". Such a project passes for the target "personal" and is refused for "w2", while a
    // path found in neither place skips this test.
    const std::string_view owner_id =
        owner != registry.owners.end() ? std::string_view(owner->second) : kPersonalWorkspace;
    if (owner_id != target) return fail(std::string(kBelongsToAnotherWorkspace));
  }

  // This also runs for projects the target already owns. Archived workspaces are not skipped, so
  // their corpus still bars the path; the target's own corpus does not.
  for (const auto& workspace : registry.workspaces) {
    if (workspace.id == target || !workspace.corpus_root) continue;
    if (paths::is_within(*workspace.corpus_root, canonical)) {
      return fail(std::string(kInsideAnotherCorpus));
    }
  }
  return ok();
}

// Handlers that need the hooks hold their own copy, because they are called after this parameter
// is gone. The `arg` entries stand in the order of the handler's parameters, so both must change
// together.
void add_project_commands(std::vector<Command>& commands, ProjectCommandHooks hooks) {
  commands.push_back(command::make_command("list_projects", kTask, [] { return load_projects(); }));
  commands.push_back(command::make_command(
      "add_project", kTask,
      [hooks](std::string path, std::optional<std::string> workspace_id) {
        return with_causes_shown(add_project(hooks, path, workspace_id));
      },
      arg::text("path"), arg::optional_text("workspaceId")));
  // The session manager is not built yet: its place in the argument list is
  // held, and the dispatch's move hook carries it.
  commands.push_back(command::make_command(
      "move_project_here", kTask,
      [hooks](std::nullptr_t, std::string path, std::string workspace_id) {
        return move_project_here(hooks, path, workspace_id);
      },
      arg::unbuilt_state("state"), arg::text("path"), arg::text("workspaceId")));
  commands.push_back(command::make_command("set_last_selected_project", kTask,
                                           set_last_selected_project, arg::text("path")));
  commands.push_back(command::make_command(
      "set_project_archived", kTask,
      [](std::string path, bool archived) {
        return change_projects([&](std::vector<Project>& list) {
          // The path is compared as stored, without resolving it, so a project whose folder has
          // been deleted can still be archived.
          auto entry = std::ranges::find(list, path, &Project::path);
          if (entry != list.end()) entry->archived = archived;
        });
      },
      arg::text("path"), arg::yes_no("archived")));
  commands.push_back(command::make_command(
      "remove_project", kTask,
      [](std::string path) {
        return change_projects([&](std::vector<Project>& list) {
          // Only the list entry goes: the folder stays on disk, and no hook is called to change
          // its owner.
          std::erase_if(list, [&](const Project& p) { return p.path == path; });
        });
      },
      arg::text("path")));
  commands.push_back(
      command::make_command("quick_start_folder", kTask, [] { return quick_start_folder(); }));
  commands.push_back(command::make_command(
      "create_project_folder", kTask,
      [](std::string parent, std::string name) { return create_project_folder(parent, name); },
      arg::text("parent"), arg::text("name")));
}

void add_file_search_commands(std::vector<command::Command>& commands) {
  namespace arg = command::arg;
  constexpr auto kTask = command::CommandKind::kAsynchronous;
  commands.push_back(command::make_command(
      "warm_file_index", kTask,
      [](std::string cwd) -> Result<command::Json> {
        // The index is not sent to the interface: success replies null, and a failure is passed
        // on.
        QV_TRY(file_index_for(cwd));
        return command::Json(nullptr);
      },
      arg::text("cwd")));
  commands.push_back(command::make_command(
      "search_files", kTask,
      [](std::string cwd, std::string query, std::uint64_t limit) -> Result<command::Json> {
        const auto hits = QV_TRY(search_project_files(cwd, query, limit));
        // Starting from an array makes a search without hits reply [] instead of null. The hits
        // keep the order the search gave them.
        command::Json out = command::Json::array();
        for (const FileHit& hit : hits) out.push_back(to_json(hit));
        return out;
      },
      arg::text("cwd"), arg::text("query"), arg::u64("limit")));
}

}  // namespace quorvel::projects
