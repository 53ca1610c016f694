// The workspace key of a checkout: the canonical working directory of the
// git repository that contains a directory, or "sandbox:{session}" for work
// that lives in a sandbox. Two names of one checkout (a subdirectory, a path
// through a symbolic link, a trailing "/") give the same key.
//
// Threads: any; blocks briefly on the file system. The process-wide cache
// of discovered working directories (at most 256 entries, cleared whole when
// full) is behind one mutex held only for a lookup or an insertion.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::workflow {

inline constexpr std::size_t kWorkspaceKeyCacheLimit = 256;

// Fails only when the chosen path cannot be made canonical (it does not
// exist), with the operating system's sentence.
Result<std::string> resolve_workspace_key(std::string_view session_id, std::string_view directory,
                                          bool sandboxed);

// Entries in the cache, for tests.
std::size_t workspace_key_cache_size();

}  // namespace quorvel::workflow
