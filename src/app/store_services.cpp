/*
 * Adapts the git area's functions to the two callback bundles the store expects, so the store's
 * code needs no direct call into git. Both bundles share one path function, which keeps them
 * agreed on where a managed worktree lies.
 */
#include "app/store_services.h"

#include "git/runner.h"
#include "git/worktrees.h"

namespace quorvel::app {
namespace {

std::string managed_path(const std::string& project, const std::string& name) {
  return git::managed_worktree_path(project, name);
}

}  // namespace

store::WorktreeRepairServices worktree_repair_services() {
  return {
      .managed_worktree_path = managed_path,
      .inspect_worktree =
          [](const std::string& worktree, const std::string& project) {
            git::WorktreeDisposition seen = git::inspect_worktree(worktree, project);
            // Only the lock and the unreadable mark are carried over into the store's own type.
            return store::WorktreeDisposition{.lock = seen.locked_by,
                                              .unreadable = seen.unreadable};
          },
      .run_git_checked =
          [](const std::string& directory, const std::vector<std::string>& args) {
            return git::run_git_checked(directory, args);
          },
  };
}

store::WorktreeNameSources worktree_name_sources() {
  return {
      .managed_worktree_path = managed_path,
      .git = [](const std::string& repository,
                const std::vector<std::string>& args) -> Result<std::string> {
        // Two failures are told apart: an error from the runner is passed on by `QV_TRY`, while a
        // missing output becomes an error naming only the first argument, so {"branch", "--list"}
        // gives "git branch failed".
        if (auto output = QV_TRY(git::run_git(repository, args))) return std::move(*output);
        return fail(fmt::format("git {} failed", args.empty() ? std::string() : args.front()));
      },
  };
}

}  // namespace quorvel::app
