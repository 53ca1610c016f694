// Moving files and folders to the user's Trash (the freedesktop Trash, via
// GIO's `g_file_trash`). An item goes to the Trash of its own mount: the home
// Trash ($XDG_DATA_HOME/Trash) for the home file system, the mount's
// ".Trash-$UID" elsewhere. Where a mount has no Trash the move fails; the
// item is never copied and deleted, nor deleted instead.
//
// Threads: callable from any thread. GIO reads HOME and XDG_DATA_HOME once,
// on first use in the process.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace quorvel::desktop {

inline constexpr std::string_view kTrashLeftItemError = "Trash did not move the requested item";

// Moves the file, folder or link (the link itself) at `path` to the Trash.
Result<void> move_to_trash(const std::filesystem::path& path);

}  // namespace quorvel::desktop
