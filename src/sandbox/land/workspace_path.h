// The check every relative path passes before it crosses between the
// project and a sandbox, or is joined under a root: a plain relative path
// with "/" between its components, none of which can leave the root or
// reach a repository's own folder. Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::sandbox {

// `path` unchanged, or "unsafe workspace path: {}" (the path quoted) when it
// is empty, holds a NUL, ":" or "\", begins with "/", or has a component
// that is empty (doubled or trailing "/"), ".", ".." or ".git" in any case.
Result<std::string_view> check_workspace_path(std::string_view path);

}  // namespace quorvel::sandbox
