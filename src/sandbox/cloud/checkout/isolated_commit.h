// Committing staged cloud work without the user's own index or git
// configuration files. The checkout's index already holds the plan's target
// tree; the commit is made in a private bare git directory inside the
// apply's scratch directory ("commit.git"): a flattened copy of the
// configuration the checkout sees, wrappers for the project's commit hooks,
// a copy of every ref, the scratch index as index and the project's own
// object directory as object store. Only when the hooks left the tree and
// the parent as planned does the user's branch move, by a compare-and-swap
// ref update; the project's post-commit hook runs after that and can only
// log a warning.
//
// Threads: any thread; blocks on git (call from a worker holding the
// application's git mutation lock).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/process/command.h"
#include "sandbox/cloud/checkout/checkout_git.h"

namespace quorvel::sandbox::cloud {

inline constexpr std::string_view kCheckoutLogTarget = "qib_lib::sandbox::cloud::checkout";
inline constexpr std::string_view kPrivateGitDirName = "commit.git";
inline constexpr std::string_view kPrivateHooksDirName = "commit-hooks";

inline constexpr std::string_view kStagedChangesMoved =
    "The staged changes moved before the commit. Review them before trying again.";
inline constexpr std::string_view kSettingNotUtf8 = "A Git setting is not UTF-8";
inline constexpr std::string_view kHookPathNotUtf8 = "The project's hook path is not UTF-8";
inline constexpr std::string_view kPrivateHookPathNotUtf8 = "The private hook path is not UTF-8";
inline constexpr std::string_view kCouldNotPrepareRefs = "Could not prepare isolated commit refs";
inline constexpr std::string_view kCouldNotSelectBranch =
    "Could not select the isolated commit branch";
inline constexpr std::string_view kCouldNotReadPreparedCommit =
    "Could not read the prepared commit";
inline constexpr std::string_view kHookChangedCommit =
    "A Git hook changed the staged content or commit history. No cloud commit was published. "
    "Review and commit the hook's edits from the project's Git view.";

// A git command on the plan's top level that sees only the private
// directory's configuration and refs, the scratch index and the project's
// objects.
process::Command private_git_command(const ApplyPlan& plan,
                                     const std::filesystem::path& private_dir,
                                     const std::filesystem::path& object_dir, const GitArgs& args);

// "#!/bin/sh\nexec '{hook}' \"$@\"\n", every "'" of the path as "'\''".
std::string hook_wrapper_script(std::string_view hook_path);

// Commits the plan's target tree on its branch with `message` as given.
Result<void> commit_in_private_git_dir(const ApplyPlan& plan, std::string_view message);

}  // namespace quorvel::sandbox::cloud
