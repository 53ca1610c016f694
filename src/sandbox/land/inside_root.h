// Guards for work on a private copy of a project: a git command that
// nothing of the user's or the system's git configuration can act on, a
// relative path joined under a root that cannot leave it, and files opened
// under a root through descriptors, so that a link planted between a check
// and the use cannot lead the use outside.
//
// Threads: all may be called from any thread; the path functions read the
// file system and block (call them from a worker).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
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

// The folder that holds `relative` under `root`, opened by walking each
// component from the root's descriptor without following a link, and the
// last component's name. `relative` must pass `check_workspace_path`; a
// component that is a link is refused with "refusing a link at {}" (the
// path up to it; the one error of kind refused here). With `make_folders` missing folders are made
// (0700) on the way, otherwise a missing one is the system's error.
struct FolderBelowRoot {
  UniqueFd folder;
  std::string name;
};
Result<FolderBelowRoot> open_folder_below_root(const std::filesystem::path& root,
                                               std::string_view relative, bool make_folders);

// Opens the file `relative` under `root` for reading through that walk; a
// link in its place is refused as above.
Result<UniqueFd> open_file_below_root(const std::filesystem::path& root, std::string_view relative);

}  // namespace quorvel::sandbox
