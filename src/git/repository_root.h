// The top level of the git work tree that contains a directory. Answers are
// kept in one process-wide cache keyed by the directory exactly as given and
// reused while that directory's checkout stamp is unchanged, so repeated
// commands on one checkout start no extra git; a directory without a ".git"
// entry of its own (below a top level) has no stamp and always runs git.
//
// Threads: any thread; the cache lock is held for a look-up or an insertion
// only, never across the git run.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::git {

inline constexpr std::string_view kNotARepository = "not a git repository";

Result<std::string> repository_root(const std::string& dir);

}  // namespace quorvel::git
