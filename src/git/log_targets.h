// The git area's log targets, each named once. The texts are what the log
// file shows in its target column; searches and tests read them, so they
// stay as they are.
#pragma once

#include <string_view>

namespace quorvel::git {

inline constexpr std::string_view kCleanupLogTarget = "qib_lib::worktree_cleanup";

}  // namespace quorvel::git
