/*
 * Supplies the project commands with their workspace side and git with its credentials. A claim
 * loads the registry, checks it, changes one owner and saves, all under the registry lock. A move
 * goes through the workspace code with control over the running sessions. The installer sets the
 * default GitHub tools, which the credentials source then reads at each request.
 */
#include "app/project_hooks.h"

#include <mutex>

#include "app/session_agents.h"
#include "git/runner.h"
#include "harness/locate_executables.h"
#include "projects/workspaces/workspace_commands.h"
#include "projects/workspaces/workspace_registry.h"

namespace quorvel::app {
namespace {

// Copies out what an ownership check may look at, so the check cannot change the registry itself.
// A workspace without a corpus keeps an empty root.
projects::OwnershipView ownership_view(const projects::WorkspaceRegistry& registry) {
  projects::OwnershipView view;
  for (const projects::Workspace& workspace : registry.workspaces) {
    std::optional<std::string> corpus_root;
    if (workspace.corpus) corpus_root = workspace.corpus->root;
    view.workspaces.push_back({workspace.id, workspace.archived, std::move(corpus_root)});
  }
  view.owners = registry.owners;
  return view;
}

Result<void> claim_project(const std::string& path, const std::string& workspace_id,
                           const std::vector<std::string>& project_paths,
                           const projects::OwnershipCheck& check) {
  // The command holds the project registry's lock and has read its file:
  // the registry is loaded with those projects, not a second read.
  std::lock_guard hold(projects::workspace_registry_lock());
  projects::WorkspaceEnv env = projects::default_workspace_env();
  // Captures the caller's list by reference, so `env` must not be kept beyond this call.
  env.project_paths = [&project_paths]() -> Result<std::vector<std::string>> {
    return project_paths;
  };
  projects::WorkspaceRegistry registry = QV_TRY(projects::load_workspace_registry(env));
  // The check sees the registry before the claim is entered. If it refuses, its error is returned
  // and the file stays as it was.
  QV_TRY_VOID(check(ownership_view(registry)));
  // An owner already entered for this path is replaced.
  registry.owners[path] = workspace_id;
  const auto file = QV_TRY(projects::workspaces_json_path(env));
  return projects::save_workspace_registry(file, registry);
}

}  // namespace

projects::ProjectCommandHooks project_command_hooks() {
  projects::ProjectCommandHooks hooks;
  hooks.claim_project = claim_project;
  hooks.move_project_to_workspace = [](const std::string& path,
                                       const std::string& workspace_id) -> Result<void> {
    // The project's idle agents stop first; a busy one refuses the move.
    projects::WorkspaceCommandHooks workspace_hooks;
    workspace_hooks.sessions = workspace_session_control();
    QV_TRY(projects::move_project_to_workspace(workspace_hooks, path, workspace_id));
    return ok();
  };
  return hooks;
}

projects::GithubTools github_tools() {
  projects::GithubTools tools;
  // The search runs when the tool is needed, not when the tools are built.
  tools.gh_binary = [] { return harness::process_locator().resolve_gh_binary(); };
  return tools;
}

void install_remote_git_credentials() {
  projects::set_default_github_tools(github_tools());
  git::set_remote_credentials_source(
      [](const std::filesystem::path& dir) -> Result<std::optional<git::GitCredentials>> {
        auto account = QV_TRY(projects::git_remote_account(
            projects::default_workspace_env(), projects::default_github_tools(), dir.string()));
        // No account is a success without credentials, while a failed lookup is returned as an
        // error.
        if (!account) return std::optional<git::GitCredentials>();
        // GitHub takes an access token as the password over HTTPS, with this fixed user name.
        return std::optional<git::GitCredentials>(
            git::GitCredentials{account->host, "x-access-token", std::move(account->token)});
      });
}

}  // namespace quorvel::app
