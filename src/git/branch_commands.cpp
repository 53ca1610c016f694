/*
 * Carries out branch requests through git and registers them as commands. Creation takes the
 * repository's hold, checks the name and makes the branch here, while checkout compares work trees
 * with the running sessions and then leaves locking and switching to switch_branch. Both finish by
 * reading the branch list afresh once the hold has been dropped.
 */
#include "git/branch_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "base/text.h"
#include "git/repository_root.h"
#include "git/runner.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

using command::CommandKind;
using command::make_command;
namespace arg = command::arg;

constexpr CommandKind kTask = CommandKind::kAsynchronous;

}  // namespace

std::optional<fs::path> git_show_toplevel(const fs::path& dir) {
  const auto root = repository_root(dir.string());
  if (!root) return std::nullopt;
  // With an error code a vanished or unreadable directory gives nothing instead of throwing, and
  // checkout_branch then finds no match for it.
  std::error_code error;
  auto canonical = fs::canonical(*root, error);
  if (error) return std::nullopt;
  return canonical;
}

Result<BranchList> create_branch(const BranchGuards& guards, const fs::path& dir,
                                 std::string_view name) {
  {
    // The inner scope drops the hold before the final listing, so other changes to the repository
    // need not wait for those reads. The guard, the duplicate check and the checkout stay inside
    // it, so no other holder can change the branches between them.
    const auto held = hold_repository_of(guards.change_lock, dir);
    if (guards.ensure_no_git_operation) QV_TRY_VOID(guards.ensure_no_git_operation(dir));
    const std::string branch(text::trim(name));
    if (branch.empty()) return fail(std::string(kBranchNeedsName));
    QV_TRY_VOID(run_git_checked(dir, {"check-ref-format", "--branch", branch}));
    const auto list = QV_TRY(list_branches_with_worktrees(dir));
    if (std::ranges::find(list.branches, branch) != list.branches.end()) {
      return fail(fmt::format("branch already exists: {}", branch));
    }
    QV_TRY_VOID(run_git_checked(dir, {"checkout", "-b", branch}));
  }
  return list_branches_with_worktrees(dir);
}

Result<BranchList> checkout_branch(const BranchCommandHooks& hooks, const fs::path& dir,
                                   const std::string& branch, bool stash) {
  // An empty hook counts as no running sessions, because calling an empty std::function would
  // throw.
  const auto running = hooks.running_session_checkouts ? hooks.running_session_checkouts()
                                                       : std::vector<std::string>{};
  if (const auto top = git_show_toplevel(dir)) {
    for (const auto& other : running) {
      const auto other_top = git_show_toplevel(other);
      // Canonical paths make two directories inside one work tree compare equal even when one was
      // reached through a symbolic link.
      if (other_top && *other_top == *top) return fail(std::string(kTaskRunningInCheckout));
    }
  }
  QV_TRY_VOID(switch_branch(hooks.guards, dir, branch, stash));
  return list_branches_with_worktrees(dir);
}

void add_git_branch_commands(std::vector<command::Command>& commands, BranchCommandHooks hooks) {
  // The handlers outlive this call, so they share ownership of one constant copy of the hooks.
  auto shared = std::make_shared<const BranchCommandHooks>(std::move(hooks));
  commands.push_back(make_command(
      "list_branches", kTask,
      [](const std::string& cwd) { return list_branches_with_worktrees(cwd); }, arg::text("cwd")));
  commands.push_back(make_command(
      "create_branch", kTask,
      [shared](const std::string& cwd, const std::string& name) {
        return create_branch(shared->guards, cwd, name);
      },
      arg::text("cwd"), arg::text("name")));
  commands.push_back(make_command(
      "checkout_branch", kTask,
      // The session manager keeps its place in the argument list; what the
      // command needs of it comes through the hooks.
      [shared](std::nullptr_t, const std::string& cwd, const std::string& branch, bool stash) {
        return checkout_branch(*shared, cwd, branch, stash);
      },
      arg::unbuilt_state("manager"), arg::text("cwd"), arg::text("branch"), arg::yes_no("stash")));
}

}  // namespace quorvel::git
