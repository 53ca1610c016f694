// The interface's commands for a checkout's branches: the list, creating a
// branch at the current commit, and switching to another branch. Each
// replies with the checkout's branch list taken after the change.
//
// Threads: registration runs once while the command table is built; the
// commands run as tasks on the worker pool.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "git/branches.h"
#include "platform/command/command.h"

namespace quorvel::git {

// What the branch commands take from areas they do not own: the change
// lock and operation guard, and the working directories of the sessions
// currently in progress (as recorded in their index rows).
struct BranchCommandHooks {
  BranchGuards guards;
  std::function<std::vector<std::string>()> running_session_checkouts;
};

inline constexpr std::string_view kBranchNeedsName = "a branch needs a name";
inline constexpr std::string_view kTaskRunningInCheckout =
    "A task is running in this checkout. Wait for it to finish, or stop it, before switching "
    "branches.";

// Creates `name` (trimmed) from HEAD and checks it out; replies with the list.
Result<BranchList> create_branch(const BranchGuards& guards, const std::filesystem::path& dir,
                                 std::string_view name);

// Refuses while a running session works in the same work tree, then switches.
Result<BranchList> checkout_branch(const BranchCommandHooks& hooks,
                                   const std::filesystem::path& dir, const std::string& branch,
                                   bool stash);

// The canonical top level of the work tree holding `dir`, or nothing.
std::optional<std::filesystem::path> git_show_toplevel(const std::filesystem::path& dir);

// Adds "list_branches", "create_branch" and "checkout_branch".
void add_git_branch_commands(std::vector<command::Command>& commands, BranchCommandHooks hooks);

}  // namespace quorvel::git
