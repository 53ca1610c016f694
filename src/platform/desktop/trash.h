// Moving files and folders to the user's Trash: the one way the program
// removes user data. Before the move it refuses anything that is not a plain
// absolute path, the folders right below "/", "/var", "/usr", "/home",
// "/media" and "/mnt", and every folder that is or holds the home,
// working, temporary or application data directory; after the move it checks
// that the item really left its place.
//
// The move is GIO's `g_file_trash` (the freedesktop Trash): an item goes to
// the Trash of its own mount, the home Trash ($XDG_DATA_HOME/Trash) for the
// home file system, the mount's ".Trash-$UID" elsewhere. Where a mount has no
// Trash the move fails; the item is never copied and deleted, nor deleted
// instead.
//
// Threads: callable from any thread, for several items at once; nothing is
// locked or kept between calls. It blocks on the file system. GIO reads HOME
// and XDG_DATA_HOME once, on first use in the process; the protected
// directories are read afresh at every call.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quorvel::desktop {

inline constexpr std::string_view kTrashNeedsNormalizedPath =
    "Trash requires a normalized absolute path";
inline constexpr std::string_view kTrashRefusesRoot = "refusing to trash a filesystem root";
inline constexpr std::string_view kTrashRefusesBroadRoot =
    "refusing to trash a broad filesystem root";
inline constexpr std::string_view kTrashRefusesProtected =
    "refusing to trash a protected directory or its ancestor";
inline constexpr std::string_view kTrashPathNotUtf8 = "Trash path is not UTF-8";
inline constexpr std::string_view kTrashLeftItemError = "Trash did not move the requested item";

// The path the Trash works on: `path` must be absolute without ".."
// components (repeated slashes, a trailing slash and "." are ignored) and
// name something below the root; its parent is resolved to canonical form
// and the last component is kept as it is, so a link is itself the item.
Result<std::filesystem::path> normalize_trash_path(const std::filesystem::path& path);

// Moves the file, folder or link (the link itself) at `path` to the Trash.
// Errors: the refusals above, the operating system's error when the parent
// cannot be resolved or the item cannot be found, "could not move {} to
// Trash: {}" when the Trash refuses, and `kTrashLeftItemError` when the item
// is still in place afterwards. Paths in messages are the normalised path.
Result<void> move_to_trash(const std::filesystem::path& path);

}  // namespace quorvel::desktop
