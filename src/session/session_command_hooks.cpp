/*
 * Fills the gaps in a set of session hooks with the process's own functions, and hands out one
 * mutex per session id. Callers get copies of the sources, so the hooks themselves stay unchanged.
 */
#include "session/session_command_hooks.h"

#include <fmt/format.h>

#include <map>

#include "git/runner.h"
#include "platform/desktop/trash.h"

namespace quorvel::session {

git::MoveToTrash trash_of(const SessionCommandHooks& hooks) {
  if (hooks.move_to_trash) return hooks.move_to_trash;
  return [](const std::filesystem::path& path) { return desktop::move_to_trash(path); };
}

store::WorktreeNameSources worktree_names_of(const SessionCommandHooks& hooks) {
  store::WorktreeNameSources sources = hooks.worktree_names;
  if (!sources.managed_worktree_path) sources.managed_worktree_path = git::managed_worktree_path;
  if (!sources.git) {
    sources.git = [](const std::string& repository,
                     const std::vector<std::string>& args) -> Result<std::string> {
      // An error from run_git is passed on with its cause; a run that gives no output value
      // becomes a failure naming just the first argument, such as "git worktree failed".
      if (auto output = QV_TRY(git::run_git(repository, args))) return std::move(*output);
      return fail(fmt::format("git {} failed", args.empty() ? std::string() : args.front()));
    };
  }
  return sources;
}

void emit_workflow_changed(const SessionCommandHooks& hooks,
                           const nlohmann::ordered_json& payload) {
  if (hooks.workflow_changed) hooks.workflow_changed(payload);
}

std::shared_ptr<std::mutex> session_fence_lock(std::string_view session_id) {
  static std::mutex registry;
  static std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks;
  std::lock_guard lock(registry);
  // The returned shared_ptr is locked by the caller after the registry mutex is released, so
  // waiting for one session does not hold up others.
  auto& slot = locks[std::string(session_id)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace quorvel::session
