// The trees behind a cloud session's review revision. `revision_tree` reads
// the tree of any revision through the git command line; the review
// revision itself ("{start tree}:{branch tree}") is the store's
// `sandbox_branch_tree`, and the branch's name is `sandbox_branch_name`.
//
// Threads: any thread; blocks on git (call from a worker).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::sandbox::cloud {

inline constexpr std::string_view kCouldNotReadSnapshot = "Could not read the saved cloud snapshot";

// "refs/heads/" and the session's sandbox branch name.
std::string sandbox_branch_reference(std::string_view session_id);

// The tree id `revision` names in `project`; nothing when it names no
// object. The revision is never read as an option. Any other failure of git
// is "Could not read the saved cloud snapshot: {git's message}"; a git that
// cannot start is the system's error.
Result<std::optional<std::string>> revision_tree(const std::filesystem::path& project,
                                                 std::string_view revision);

}  // namespace quorvel::sandbox::cloud
