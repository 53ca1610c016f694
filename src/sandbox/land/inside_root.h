// Two guards for work on a private copy of a project: a git command that
// nothing of the user's or the system's git configuration can act on, and
// a relative path joined under a root that cannot leave it.
//
// Threads: both may be called from any thread; `resolve_inside_root` reads
// the file system and blocks (call it from a worker).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "platform/process/command.h"

namespace quorvel::sandbox {

// Prepares `command` (the git program, no subcommand yet; the caller adds it
// afterwards): every "GIT_" variable removed, hooks, the file-system monitor
// and signing off, no system or global configuration or attributes, and the
// user's global excludes file passed on when there is one. Never fails.
void isolated_git_command(process::Command& command);

// `root` joined with `relative`, which must pass `check_workspace_path`
// ("unsafe workspace path: {}"); an existing component that is a symbolic
// link is refused with "refusing a link at {}" (the path up to it), another
// read failure is the system's error. Components that do not exist are
// accepted, and `root` itself is taken as given. Changes nothing on disk; a
// link made after the check is not caught.
Result<std::filesystem::path> resolve_inside_root(const std::filesystem::path& root,
                                                  std::string_view relative);

}  // namespace quorvel::sandbox
