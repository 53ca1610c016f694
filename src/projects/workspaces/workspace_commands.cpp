/*
 * Carries out changes to the workspace registry: creating, editing, removing and deleting
 * workspaces, and moving repositories between them. Each change holds the registry lock while it
 * loads a fresh registry, checks it and saves it, so a refusal before the save leaves the stored
 * registry as it was. Removal also thins the credentials file to team-service keys and, once the
 * lock is released, drops a pending sign-in and starts key revocation. Where the task-activity
 * lock is needed, it is taken before the registry lock. The functions at the end bind these
 * operations to command names and typed arguments.
 */
#include "projects/workspaces/workspace_commands.h"

#include <fmt/format.h>
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "base/app_data_dir.h"
#include "base/causes_shown.h"
#include "base/ids.h"
#include "base/json_codec.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/time.h"
#include "projects/limits.h"
#include "projects/team/key_bookkeeping.h"
#include "projects/team/team_connection.h"
#include "projects/workspaces/workspace_lookups.h"

namespace quorvel::projects {
namespace {

namespace fs = std::filesystem;
using command::Command;
using command::CommandKind;
using command::Json;
namespace arg = command::arg;

constexpr CommandKind kTask = CommandKind::kAsynchronous;

WorkspaceEnv resolved_env(const WorkspaceEnv& env) { return resolved_workspace_env(env); }

// Resolves the environment once on a copy, so every step of one operation works with the same
// environment and the caller's hooks stay unchanged.
WorkspaceCommandHooks with_env(const WorkspaceCommandHooks& hooks) {
  WorkspaceCommandHooks out = hooks;
  out.env = resolved_env(hooks.env);
  return out;
}

// The task-activity lock held exclusively for the whole operation, or the
// refusal while any send or preparation holds it.
Result<std::shared_ptr<void>> hold_task_activity(const WorkspaceCommandHooks& hooks,
                                                 std::string_view refusal) {
  // Without a session manager there is nothing to hold; the empty pointer is a success, and
  // callers go on.
  if (!hooks.sessions) return std::shared_ptr<void>();
  auto activity = hooks.sessions->try_hold_task_activity();
  if (!activity) return fail(std::string(refusal));
  return activity;
}

Result<void> save_registry(const WorkspaceEnv& env, const WorkspaceRegistry& registry) {
  const fs::path path = QV_TRY(workspaces_json_path(env));
  return save_workspace_registry(path, registry);
}

// Compares without regard to case, and trims the wanted name first: " Alpha " collides with a
// stored "alpha". `except_id` leaves out the workspace being edited, so that it can keep its own
// name.
bool name_taken(const WorkspaceRegistry& registry, std::string_view name,
                std::string_view except_id) {
  const std::string wanted = lowercase_name(text::trim(name));
  return std::ranges::any_of(registry.workspaces, [&](const Workspace& workspace) {
    return workspace.id != except_id && lowercase_name(workspace.name) == wanted;
  });
}

// One of root, stateDir and command: absolute, existing and already canonical.
Result<void> check_canonical(const std::string& path) {
  if (path.empty() || path.front() != '/') return fail(std::string(kUseCanonicalCorpusPaths));
  std::error_code error;
  // Resolves links and dot segments and fails for a missing path. "/data/x/../corpus" therefore
  // differs from its canonical form "/data/corpus" and is refused, even though it leads to the
  // same folder.
  const fs::path canonical = fs::canonical(path, error);
  if (error) return fail(fmt::format("Path does not exist: {}", path));
  if (text::to_valid_utf8(canonical.string()) != path) {
    return fail(std::string(kUseCanonicalCorpusPaths));
  }
  return ok();
}

// Follows symbolic links. A path whose status cannot be read is of neither kind, so the caller
// refuses it.
bool is_kind(const std::string& path, bool directory) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error) return false;
  return directory ? fs::is_directory(status) : fs::is_regular_file(status);
}

// Two paths are the same when each lies within the other. `overlaps` needs just one direction:
// "/a" and "/a/b" overlap but are not the same.
bool same_path(std::string_view a, std::string_view b) {
  return paths::is_within(b, a) && paths::is_within(a, b);
}

bool overlaps(std::string_view a, std::string_view b) {
  return paths::is_within(b, a) || paths::is_within(a, b);
}

// Canonical form is checked first, so the comparisons with other workspaces further down see one
// spelling per folder. `id` is the workspace being edited; its own corpus and repositories do not
// count as conflicts.
Result<void> check_corpus(const WorkspaceRegistry& registry, std::string_view id,
                          const CorpusConnection& corpus) {
  for (const std::string* path : {&corpus.root, &corpus.state_dir, &corpus.command}) {
    QV_TRY_VOID(check_canonical(*path));
  }
  if (!is_kind(corpus.root, true) || !is_kind(corpus.state_dir, true) ||
      !is_kind(corpus.command, false)) {
    return fail(std::string(kChooseCorpusKinds));
  }
  const auto home = user_home_dir();
  // The file system root and the user's home folder are refused as a corpus. When the home folder
  // is unknown, only the root is tested.
  if (same_path(corpus.root, "/") || (home && same_path(corpus.root, home->string()))) {
    return fail(std::string(kChooseCorpusFolder));
  }
  // Sizes are counted in bytes, and an argument exactly at the limit passes. A NUL is refused
  // because program arguments are C strings and would end there: "a", NUL, "b" would arrive as
  // "a".
  if (corpus.args.size() > kMaxCorpusArguments ||
      std::ranges::any_of(corpus.args, [](const std::string& argument) {
        return argument.size() > kMaxCorpusArgumentBytes ||
               argument.find('\0') != std::string::npos;
      })) {
    return fail(std::string(kInvalidCorpusArguments));
  }
  if (corpus.skill_path && (corpus.skill_path->empty() || corpus.skill_path->front() != '/' ||
                            !is_kind(*corpus.skill_path, false))) {
    return fail(std::string(kChooseSkillFile));
  }
  for (const Workspace& other : registry.workspaces) {
    // Archived workspaces are still compared, so a corpus folder stays reserved while its
    // workspace is archived.
    if (other.id == id || !other.corpus) continue;
    if (overlaps(other.corpus->root, corpus.root) ||
        overlaps(other.corpus->state_dir, corpus.state_dir)) {
      return fail(fmt::format(
          "Corpus or index storage overlaps workspace {}. Use a separate corpus and state "
          "directory.",
          other.name));
    }
  }
  // Guards one side of a rule: no workspace's corpus may hold a repository that belongs to another
  // workspace. move_project_to_workspace guards the other side, where the owner changes and not
  // the corpus.
  for (const auto& [path, owner] : registry.owners) {
    if (owner != id && paths::is_within(corpus.root, path)) {
      return fail(std::string(kCorpusHoldsOtherRepository));
    }
  }
  return ok();
}

// Stops the live agents of the given sessions: refused when one is busy.
Result<void> retire_sessions(const WorkspaceCommandHooks& hooks,
                             const std::vector<std::string>& session_ids,
                             std::string_view busy_refusal) {
  if (!hooks.sessions) return ok();
  auto taken = hooks.sessions->take_idle_sessions(session_ids);
  if (!taken) return fail(std::string(busy_refusal));
  // Every entry taken out is retired even after a failure: one left out of
  // the map un-retired would keep its agent running where nothing can stop it.
  Result<void> first = ok();
  for (const TakenSession& session : *taken) {
    auto retired = hooks.sessions->retire_session(session);
    // Keeps the first error for the caller while the loop goes on with the remaining sessions.
    if (!retired && first) first = fail(retired.error());
  }
  return first;
}

Result<std::vector<std::string>> sessions_of_projects(const WorkspaceEnv& env,
                                                      const std::vector<std::string>& projects) {
  auto rows = env.session_rows();
  if (!rows) return fail(rows.error());
  std::vector<std::string> ids;
  // Having no session rows at all is a success with an empty list; only a failed read stops the
  // caller.
  if (!*rows) return ids;
  for (const auto& row : **rows) {
    if (std::ranges::find(projects, row.project_path) != projects.end()) {
      ids.push_back(row.session_id);
    }
  }
  return ids;
}

// Leaves only the team-service keys in an existing credentials file, then
// saves the registry; when the save fails the credentials are put back, so a
// workspace that stays never loses its other secrets.
Result<void> strip_credentials_and_save(const WorkspaceEnv& env, std::string_view id,
                                        const WorkspaceRegistry& registry) {
  const fs::path path = QV_TRY(credentials_path(env, id));
  std::error_code error;
  // Without a credentials file there is nothing to thin out, so the registry alone is saved and no
  // file is created.
  if (!fs::exists(path, error) || error) return save_registry(env, registry);
  // If the file was damaged, this yields the keys salvaged from it, and the rewrite below creates
  // a fresh file from them.
  const WorkspaceCredentials read = QV_TRY(read_credentials_or_set_aside(path));
  return rewrite_credentials_around(path, read, team_service_keys_only(read),
                                    [&] { return save_registry(env, registry); });
}

// The lenient reading of one JSON string literal starting at `at` (a quote).
std::optional<std::string> string_literal_at(std::string_view bytes, std::size_t& at) {
  json::QuietInput quiet;
  // Searches for the closing quote and steps over a backslash together with the character after
  // it, so the inner quote in "a\"b" does not end the literal.
  std::size_t end = at + 1;
  while (end < bytes.size() && bytes[end] != '"') end += bytes[end] == '\\' ? 2 : 1;
  if (end >= bytes.size()) return std::nullopt;
  auto value = json::read<std::string>(bytes.substr(at, end - at + 1));
  // Moves past the literal even when its content cannot be read. An unterminated literal returned
  // earlier and left `at` on its opening quote.
  at = end + 1;
  if (!value) return std::nullopt;
  return std::move(*value);
}

void skip_blanks(std::string_view bytes, std::size_t& at) {
  while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
}

// Both callers come here after the registry lock is released and only once the removal is saved,
// so a workspace whose removal failed keeps its pending sign-in and its keys.
void after_removal(const WorkspaceCommandHooks& hooks, const std::string& id) {
  if (hooks.cancel_pending_connection) hooks.cancel_pending_connection(id);
  if (hooks.revoke_removed_workspace_keys) hooks.revoke_removed_workspace_keys(id);
}

// Unless the caller gave its own, a removed workspace's pending sign-in is
// dropped and the revocation of its keys runs as a task of the application,
// which nobody waits for.
WorkspaceCommandHooks with_key_revocation(WorkspaceCommandHooks hooks, shell::App* app) {
  if (!hooks.cancel_pending_connection) {
    hooks.cancel_pending_connection = [](const std::string& id) {
      (void)cancel_pending_connection(id);
    };
  }
  // Without an application there is nowhere to run the task, so the revocation hook stays unset
  // and after_removal skips it.
  if (hooks.revoke_removed_workspace_keys || app == nullptr) return hooks;
  // The environment is resolved now and captured by value, because the task may run after the
  // command and its hooks are gone.
  hooks.revoke_removed_workspace_keys = [app,
                                         env = resolved_env(hooks.env)](const std::string& id) {
    app->spawn([env, id] { revoke_removed_workspace_keys(env, id); });
  };
  return hooks;
}

void erase_workspace(WorkspaceRegistry& registry, std::string_view id) {
  std::erase_if(registry.workspaces, [&](const Workspace& w) { return w.id == id; });
}

}  // namespace

std::string lowercase_name(std::string_view name) {
  // Created once and kept for the life of the process. Naming the locale makes the result
  // independent of the process's own setting, so "ÉCOLE" gives "école" everywhere. If the locale
  // cannot be created, characters stay as they are and names compare by exact case.
  static const locale_t kUtf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(name.size());
  const std::string valid = text::to_valid_utf8(name);
  for (std::size_t pos = 0; pos < valid.size();) {
    char32_t c = 0;
    // Advances by the bytes the character took, for example two for "É".
    pos += text::decode(valid, pos, c);
    const char32_t lower =
        kUtf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), kUtf8)) : c;
    text::append_utf8(out, lower);
  }
  return out;
}

Result<WorkspaceRegistry> create_workspace_record(const WorkspaceEnv& env_in,
                                                  std::string_view name) {
  const WorkspaceEnv env = resolved_env(env_in);
  std::lock_guard hold(workspace_registry_lock());
  WorkspaceRegistry registry = QV_TRY(load_workspace_registry(env));
  // Starts from the personal workspace's defaults; the id and name must both be replaced before
  // the record is added.
  Workspace workspace = personal_workspace();
  workspace.id = uuid_v7();
  workspace.name = QV_TRY(validate_workspace_name(name));
  if (name_taken(registry, workspace.name, {})) return fail(std::string(kNameInUse));
  // Counts the new workspace as well: with a limit of N, the creation that would make N + 1 is
  // refused.
  QV_TRY_VOID(command::arg::check_limit(registry.workspaces.size() + 1, kWorkspacesLimit));
  // Has to succeed before the record is saved, so that no workspace is listed whose storage folder
  // could not be obtained.
  QV_TRY(workspace_storage_dir(env, workspace.id));
  registry.workspaces.push_back(std::move(workspace));
  QV_TRY_VOID(save_registry(env, registry));
  return registry;
}

// The changes describe the whole editable state: an absent `corpus` removes the stored one.
// `shared_corpus` is the exception, where absence means "leave it as it is".
Result<WorkspaceRegistry> save_workspace(const WorkspaceEnv& env_in,
                                         const WorkspaceChanges& changes) {
  const WorkspaceEnv env = resolved_env(env_in);
  std::lock_guard hold(workspace_registry_lock());
  WorkspaceRegistry registry = QV_TRY(load_workspace_registry(env));
  if (changes.id == kPersonalWorkspaceId && changes.archived) {
    return fail(std::string(kPersonalCannotBeArchived));
  }
  if (name_taken(registry, changes.display_name, changes.id)) return fail(std::string(kNameInUse));
  const Workspace* stored = find_in(registry, changes.id);
  // An unchanged corpus is not checked again, so a workspace can still be renamed or archived
  // while its corpus folder is missing, for instance on a disk that is not mounted.
  const bool unchanged = stored && stored->corpus == changes.corpus;
  if (changes.corpus && !unchanged)
    QV_TRY_VOID(check_corpus(registry, changes.id, *changes.corpus));
  Workspace* workspace = find_in(registry, changes.id);
  if (!workspace) return fail(std::string(kUnknownWorkspace));
  workspace->name = QV_TRY(validate_workspace_name(changes.display_name));
  workspace->corpus = changes.corpus;
  workspace->archived = changes.archived;
  // verify_workspace_identity compares this number, so an edit saved during a verification causes
  // that verification to be refused.
  workspace->revision += 1;
  if (changes.shared_corpus) workspace->shared_corpus = *changes.shared_corpus;
  QV_TRY_VOID(save_registry(env, registry));
  return registry;
}

Result<void> check_workspace_removable(const std::vector<Workspace>& workspaces,
                                       std::string_view id) {
  if (id == kPersonalWorkspaceId) return fail(std::string(kPersonalCannotBeRemoved));
  if (std::ranges::none_of(workspaces, [&](const Workspace& w) { return w.id == id; })) {
    return fail(std::string(kUnknownWorkspace));
  }
  return ok();
}

// `owners` maps a repository path to the id of its workspace, so finding a workspace's
// repositories means going through all the entries.
std::vector<std::string> owned_project_paths(const std::map<std::string, std::string>& owners,
                                             std::string_view id) {
  std::vector<std::string> paths;
  for (const auto& [path, owner] : owners) {
    if (owner == id) paths.push_back(path);
  }
  return paths;
}

WorkspaceCredentials team_service_keys_only(const WorkspaceCredentials& credentials) {
  WorkspaceCredentials kept;
  for (const auto& [name, key] : credentials) {
    if (name.starts_with(kTeamServiceKeyPrefix)) kept.emplace(name, key);
  }
  return kept;
}

// Looks for name and value pairs in text that no longer parses as JSON. In `{"nimbra@b/c" : "k1",
// "x": ` it reads the first literal, skips the blanks and the colon, reads "k1" and keeps the
// pair; the broken rest adds nothing. If a name occurs twice, the later usable value wins.
WorkspaceCredentials salvage_team_service_keys(std::string_view bytes) {
  WorkspaceCredentials salvaged;
  for (std::size_t at = bytes.find('"'); at != std::string_view::npos; at = bytes.find('"', at)) {
    auto name = string_literal_at(bytes, at);
    if (!name) {
      // An unterminated literal leaves `at` on its opening quote; without this step the search
      // would find the same quote forever.
      ++at;
      continue;
    }
    if (!name->starts_with(kTeamServiceKeyPrefix)) continue;
    std::size_t next = at;
    skip_blanks(bytes, next);
    // Without a colon the literal was a value or stray text and not a name. `at` already stands
    // behind it, so the search goes on from there.
    if (next >= bytes.size() || bytes[next] != ':') continue;
    ++next;
    skip_blanks(bytes, next);
    if (next >= bytes.size() || bytes[next] != '"') continue;
    auto key = string_literal_at(bytes, next);
    // `at` has not moved past the name yet, so the search resumes right after it and text behind
    // an unreadable value can still be examined.
    if (!key) continue;
    at = next;
    if (!text::trim(*key).empty()) salvaged[*name] = std::move(*key);
  }
  return salvaged;
}

// Writes the new credentials first and then runs `commit`; if that fails, `before` is written
// back. The caller gets the error of `commit`, while a failed restore is only logged. `before`
// must therefore be the content the file should return to.
Result<void> rewrite_credentials_around(const fs::path& path, const WorkspaceCredentials& before,
                                        const WorkspaceCredentials& after,
                                        const std::function<Result<void>()>& commit) {
  QV_TRY_VOID(write_workspace_credentials(path, after));
  auto committed = commit();
  if (!committed) {
    if (auto restored = write_workspace_credentials(path, before); !restored) {
      log::error(kWorkspacesLogTarget, "[workspaces] could not restore credentials at {}: {}",
                 path.string(), restored.error().text());
    }
  }
  return committed;
}

Result<WorkspaceCredentials> read_credentials_or_set_aside(const fs::path& path) {
  auto read = read_workspace_credentials(path);
  if (read) return read;
  const std::string reason = read.error().text();
  std::error_code error;
  // Only a file that exists and whose error begins with kCredentialsUnreadable counts as damaged.
  // Any other error goes back to the caller and the file stays in place.
  if (!fs::exists(path, error) || error || !reason.starts_with(kCredentialsUnreadable)) {
    return read;
  }
  // Team-service keys found in the damaged text are carried over, so that
  // they are still revoked (or swept) rather than left live at the service.
  const auto bytes = read_file_if_present(path);
  WorkspaceCredentials salvaged;
  if (bytes && *bytes) salvaged = salvage_team_service_keys(**bytes);
  // A clock set before 1970 would give a negative number; it is raised to 0, which gives
  // "credentials.damaged-0.json".
  const std::int64_t millis = std::max<std::int64_t>(now_unix_millis(), 0);
  const fs::path aside = path.parent_path() / fmt::format("credentials.damaged-{}.json", millis);
  // The new name is in the same folder, so this is a plain rename that keeps the damaged bytes for
  // later recovery. If it fails, the salvaged keys are not returned and the caller stops.
  fs::rename(path, aside, error);
  if (error) return fail(Error::from_errno(error.value()));
  log::warn(kWorkspacesLogTarget, "[workspaces] a damaged credentials file was set aside at {}: {}",
            aside.string(), reason);
  if (!salvaged.empty()) {
    log::warn(kWorkspacesLogTarget,
              "[workspaces] {} team-service key(s) were recovered from the damaged file; any "
              "other key in it may still be live (revoke this computer from Members)",
              salvaged.size());
  }
  return salvaged;
}

// Takes the workspace away even if it still owns repositories; delete_workspace refuses in that
// case. The activity lock is held until the function returns, so no task can start while sessions
// are being stopped.
Result<WorkspaceRegistry> remove_workspace(const WorkspaceCommandHooks& hooks_in,
                                           std::string_view workspace_id) {
  const WorkspaceCommandHooks hooks = with_env(hooks_in);
  const WorkspaceEnv& env = hooks.env;
  const auto activity = QV_TRY(hold_task_activity(hooks, kStopTasksBeforeRemoving));
  const std::string id(workspace_id);
  WorkspaceRegistry registry;
  {
    std::lock_guard hold(workspace_registry_lock());
    registry = QV_TRY(load_workspace_registry(env));
    QV_TRY_VOID(check_workspace_removable(registry.workspaces, id));
    // Must be collected before the ownership entries are erased below, since they are the only
    // link from the workspace to its sessions.
    const auto projects = owned_project_paths(registry.owners, id);
    const auto sessions = QV_TRY(sessions_of_projects(env, projects));
    // Runs before the registry is touched, so a busy session refuses the removal while the
    // workspace and its ownership entries are still intact.
    QV_TRY_VOID(retire_sessions(hooks, sessions, kStopWorkspaceTasks));
    std::erase_if(registry.owners, [&](const auto& entry) { return entry.second == id; });
    erase_workspace(registry, id);
    QV_TRY_VOID(strip_credentials_and_save(env, id, registry));
  }
  after_removal(hooks, id);
  return registry;
}

Result<WorkspaceRegistry> delete_workspace(const WorkspaceCommandHooks& hooks_in,
                                           std::string_view workspace_id) {
  const WorkspaceCommandHooks hooks = with_env(hooks_in);
  const WorkspaceEnv& env = hooks.env;
  const std::string id(workspace_id);
  WorkspaceRegistry registry;
  {
    std::lock_guard hold(workspace_registry_lock());
    registry = QV_TRY(load_workspace_registry(env));
    if (id == kPersonalWorkspaceId) return fail("Personal cannot be deleted.");
    QV_TRY_VOID(check_workspace_removable(registry.workspaces, id));
    // With no repositories left there are no sessions to stop, which is why this operation takes
    // neither the activity lock nor a session list.
    if (!owned_project_paths(registry.owners, id).empty()) {
      return fail(std::string(kMoveRepositoriesFirst));
    }
    erase_workspace(registry, id);
    QV_TRY_VOID(strip_credentials_and_save(env, id, registry));
  }
  after_removal(hooks, id);
  return registry;
}

Result<WorkspaceRegistry> move_project_to_workspace(const WorkspaceCommandHooks& hooks_in,
                                                    std::string_view project_path,
                                                    std::string_view workspace_id) {
  const WorkspaceCommandHooks hooks = with_env(hooks_in);
  const WorkspaceEnv& env = hooks.env;
  const auto activity = QV_TRY(hold_task_activity(hooks, kStopTasksBeforeMoving));
  const std::string path(project_path);
  const std::string destination(workspace_id);
  std::lock_guard hold(workspace_registry_lock());
  WorkspaceRegistry registry = QV_TRY(load_workspace_registry(env));
  const Workspace* target = find_in(registry, destination);
  if (!target || target->archived) return fail(std::string(kChooseActiveDestination));
  auto projects = env.project_paths();
  if (!projects) return fail(projects.error());
  // The path must match an attached project exactly; otherwise an ownership entry would be made
  // for a repository the application does not know.
  if (std::ranges::find(*projects, path) == projects->end()) {
    return fail(std::string(kChooseAttachedRepository));
  }
  for (const Workspace& other : registry.workspaces) {
    // The destination's own corpus may hold the repository; a corpus of any other workspace may
    // not, as in check_corpus.
    if (other.id != destination && other.corpus && paths::is_within(other.corpus->root, path)) {
      return fail(std::string(kMoveCorpusFirst));
    }
  }
  const auto sessions = QV_TRY(sessions_of_projects(env, {path}));
  // The last step that can refuse before ownership changes. Agents are stopped first, so none goes
  // on running under the old workspace after the move.
  QV_TRY_VOID(retire_sessions(hooks, sessions, kStopRepositoryTasks));
  // Adds an entry for a repository without an owner and overwrites an existing one, so a path
  // never has two owners.
  registry.owners[path] = destination;
  QV_TRY_VOID(save_registry(env, registry));
  return registry;
}

// Each command captures its own copy of the hooks, so the list may outlive the caller's value. The
// argument descriptors after a handler must stand in the order of its parameters.
void add_workspace_commands(std::vector<Command>& commands, WorkspaceCommandHooks hooks) {
  // Stands in the argument list for a state the handlers do not use; they receive it as an unnamed
  // null pointer.
  constexpr auto kSessionManager = arg::unbuilt_state("state");
  commands.push_back(command::make_command("list_workspaces", kTask, [hooks]() {
    return load_workspace_registry(resolved_env(hooks.env));
  }));
  commands.push_back(command::make_command(
      "create_workspace", kTask,
      [hooks](std::string name) {
        return with_causes_shown(create_workspace_record(hooks.env, name));
      },
      arg::text("displayName")));
  commands.push_back(command::make_command(
      "save_workspace", kTask,
      [hooks](std::string id, std::string name, std::optional<CorpusConnection> corpus,
              bool archived, std::optional<bool> shared_corpus) -> Result<WorkspaceRegistry> {
        WorkspaceChanges changes{std::move(id), std::move(name), std::move(corpus), archived,
                                 shared_corpus};
        return save_workspace(hooks.env, changes);
      },
      arg::text("id"), arg::text("displayName"),
      arg::optional_typed_record<CorpusConnection>("corpus"), arg::yes_no("archived"),
      arg::optional_yes_no("sharedCorpus")));
  commands.push_back(command::make_command(
      "remove_workspace", kTask,
      [hooks](shell::App* app, std::nullptr_t, std::string id) {
        // The hooks are completed at each call because the application pointer is known only when
        // the command runs.
        return remove_workspace(with_key_revocation(hooks, app), id);
      },
      arg::app(), kSessionManager, arg::text("workspaceId")));
  commands.push_back(command::make_command(
      "delete_workspace", kTask,
      [hooks](shell::App* app, std::string id) {
        return delete_workspace(with_key_revocation(hooks, app), id);
      },
      arg::app(), arg::text("workspaceId")));
  commands.push_back(command::make_command(
      "move_workspace_project", kTask,
      [hooks](std::nullptr_t, std::string path, std::string id) {
        return move_project_to_workspace(hooks, path, id);
      },
      kSessionManager, arg::text("projectPath"), arg::text("workspaceId")));
}

void add_team_connection_commands(std::vector<command::Command>& commands, WorkspaceEnv env_in) {
  commands.push_back(command::make_command(
      "disconnect_workspace_nimbra", command::CommandKind::kAsynchronous,
      [env_in](std::string id) -> Result<WorkspaceRegistry> {
        const WorkspaceEnv env = resolved_workspace_env(env_in);
        const Workspace workspace = QV_TRY(find_workspace(env, id));
        // The key as stored when the command began, or empty when there is no connection or no
        // key. If the credentials cannot be read, the command fails here and nothing is
        // disconnected.
        std::optional<std::string> expected;
        if (workspace.nimbra) {
          expected = QV_TRY(workspace_credentials(env, id, connection_key_name(*workspace.nimbra)));
        }
        return disconnect_team_service(env, id, expected);
      },
      command::arg::text("workspaceId")));
}

}  // namespace quorvel::projects
