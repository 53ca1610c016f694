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

// `text` in double quotes with backslash escapes for quotes, backslashes and
// control characters ("\0", "\n", "\u{1b}"); bytes that are not UTF-8 are
// replaced first.
std::string quoted_path(std::string_view text);

}  // namespace quorvel::sandbox
