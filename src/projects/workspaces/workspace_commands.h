// The interface's workspace commands and the operations behind them:
// list_workspaces, create_workspace, save_workspace, remove_workspace,
// delete_workspace and move_workspace_project. Each answers with the whole
// registry after its change, in the interface's form; a failure answers
// with its message alone and leaves "workspaces.json" as it was.
//
// The live sessions belong to the session manager, which this area does not
// know: removing a workspace and moving a project reach it through
// `WorkspaceSessionControl`. Cancelling a pending team-service sign-in and
// revoking a removed workspace's keys are the team-service code's, reached
// through `WorkspaceCommandHooks`.
//
// Lock order: the task-activity hold, `workspace_registry_lock()`, the
// live-session map (inside `take_idle_sessions`).
//
// Threads: the operations block; call them from workers. The registration
// is called once, by the dispatch, while it builds its table.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"
#include "projects/team/team_connection.h"
#include "projects/workspaces/workspace_registry.h"
#include "projects/workspaces/workspace_storage.h"

namespace quorvel::projects {

inline constexpr std::string_view kNameInUse = "A workspace already uses that name.";
inline constexpr std::string_view kPersonalCannotBeArchived = "Personal cannot be archived.";
inline constexpr std::string_view kPersonalCannotBeRemoved = "Personal cannot be removed.";
inline constexpr std::string_view kUnknownWorkspace = "Unknown workspace";
inline constexpr std::string_view kStopTasksBeforeRemoving =
    "Stop running tasks before removing a workspace.";
inline constexpr std::string_view kStopWorkspaceTasks =
    "Stop this workspace's running tasks before removing it.";
inline constexpr std::string_view kMoveRepositoriesFirst =
    "Move this workspace's repositories to another workspace first.";
inline constexpr std::string_view kStopTasksBeforeMoving =
    "Stop running tasks before moving a repository.";
inline constexpr std::string_view kChooseActiveDestination =
    "Choose an active destination workspace.";
inline constexpr std::string_view kChooseAttachedRepository = "Choose an attached repository.";
inline constexpr std::string_view kMoveCorpusFirst =
    "Move the corpus configuration before moving one of its repositories.";
inline constexpr std::string_view kStopRepositoryTasks =
    "Stop this repository's running tasks before moving it.";
inline constexpr std::string_view kUseCanonicalCorpusPaths =
    "Use canonical absolute paths for the corpus, state directory and executable.";
inline constexpr std::string_view kChooseCorpusKinds =
    "Choose corpus/state directories and an executable file.";
inline constexpr std::string_view kChooseCorpusFolder =
    "Choose a corpus folder, not the filesystem root or home directory.";
inline constexpr std::string_view kInvalidCorpusArguments = "Invalid corpus command arguments.";
inline constexpr std::string_view kChooseSkillFile = "Choose an existing SKILL.md file.";
inline constexpr std::string_view kCorpusHoldsOtherRepository =
    "The corpus contains a repository owned by another workspace.";
inline constexpr std::string_view kWorkspacesLogTarget = "qib_lib::workspaces";
inline constexpr std::size_t kMaxCorpusArguments = 16;
inline constexpr std::size_t kMaxCorpusArgumentBytes = 4096;

// A live session entry taken out of the session manager's map.
struct TakenSession {
  std::string session_id;
  std::shared_ptr<void> entry;  // the manager's own entry, opaque here
};

// What removing a workspace and moving a project need of the session manager.
class WorkspaceSessionControl {
 public:
  virtual ~WorkspaceSessionControl() = default;
  // The task-activity lock taken exclusively without waiting, held while the
  // returned value lives; null while any send or preparation holds it.
  virtual std::shared_ptr<void> try_hold_task_activity() = 0;
  // Under the live-session map's lock: none, with nothing changed, when a
  // live entry of one of `session_ids` is busy; otherwise the live entries
  // of those ids, taken out of the map in the order given.
  virtual std::optional<std::vector<TakenSession>> take_idle_sessions(
      const std::vector<std::string>& session_ids) = 0;
  // Stops the agent of an entry already taken out of the map.
  virtual Result<void> retire_session(const TakenSession& session) = 0;
};

struct WorkspaceCommandHooks {
  // Where the registry lives; unset members mean `default_workspace_env()`.
  WorkspaceEnv env;
  // Null: no session is live and nothing holds the task-activity lock.
  std::shared_ptr<WorkspaceSessionControl> sessions;
  // Called after a workspace was removed or deleted, with its id, without
  // the registry lock. Empty: nothing is called.
  std::function<void(const std::string&)> cancel_pending_connection;
  // Started after removal to revoke the keys left in the workspace's
  // credentials file; must not block the caller.
  std::function<void(const std::string&)> revoke_removed_workspace_keys;
};

// The operations, each under the locks its command needs.
Result<WorkspaceRegistry> create_workspace_record(const WorkspaceEnv& env, std::string_view name);

struct WorkspaceChanges {
  std::string id;
  std::string display_name;
  std::optional<CorpusConnection> corpus;
  bool archived = false;
  std::optional<bool> shared_corpus;
};
Result<WorkspaceRegistry> save_workspace(const WorkspaceEnv& env, const WorkspaceChanges& changes);

Result<WorkspaceRegistry> remove_workspace(const WorkspaceCommandHooks& hooks,
                                           std::string_view workspace_id);
Result<WorkspaceRegistry> delete_workspace(const WorkspaceCommandHooks& hooks,
                                           std::string_view workspace_id);
Result<WorkspaceRegistry> move_project_to_workspace(const WorkspaceCommandHooks& hooks,
                                                    std::string_view project_path,
                                                    std::string_view workspace_id);

Result<void> check_workspace_removable(const std::vector<Workspace>& workspaces,
                                       std::string_view id);
std::vector<std::string> owned_project_paths(const std::map<std::string, std::string>& owners,
                                             std::string_view id);
// A damaged credentials file is renamed to "credentials.damaged-{ms}.json",
// a warning logged, and the team-service keys salvaged from its text
// returned (usually none).
Result<WorkspaceCredentials> read_credentials_or_set_aside(const std::filesystem::path& path);
// The `"nimbra@…": "…"` pairs of a text that is not valid JSON as a whole.
WorkspaceCredentials salvage_team_service_keys(std::string_view bytes);
// Writes `after`, then runs `commit`; when the commit fails, `before` is
// written back and the commit's error returned.
Result<void> rewrite_credentials_around(const std::filesystem::path& path,
                                        const WorkspaceCredentials& before,
                                        const WorkspaceCredentials& after,
                                        const std::function<Result<void>()>& commit);
WorkspaceCredentials team_service_keys_only(const WorkspaceCredentials& credentials);

// Full Unicode-aware lower case used by the duplicate-name test.
std::string lowercase_name(std::string_view name);

// Registers list_workspaces, create_workspace, save_workspace,
// remove_workspace, delete_workspace and move_workspace_project.
void add_workspace_commands(std::vector<command::Command>& commands,
                            WorkspaceCommandHooks hooks = {});

// Registers disconnect_workspace_nimbra. An unset env means the default one.
void add_team_connection_commands(std::vector<command::Command>& commands, WorkspaceEnv env = {});

}  // namespace quorvel::projects
