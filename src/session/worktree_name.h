// The name a send asks for its session's managed worktree. It becomes one
// folder under the managed root and part of the branch name, so only one
// plain component is taken: an absolute name would replace the root when
// joined, and "a/b" would nest the worktree where the sweep never finds it.
//
// Threads: pure.
#pragma once

#include <string_view>

#include "base/result.h"

namespace quorvel::session {

inline constexpr std::string_view kBadWorktreeName =
    "a worktree name is one word of letters, digits, '.', '_' or '-'";

// [A-Za-z0-9][A-Za-z0-9._-]{0,63}, and never "..".
Result<void> check_worktree_name(std::string_view name);

}  // namespace quorvel::session
