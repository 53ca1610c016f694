// Atomic replacement of a file's content: a reader, or the program after a
// crash or power loss, finds either the complete old content or the complete
// new content. The new content is staged in a hidden sibling
// ".{name}.{uuid}.tmp" (mode 0600), synchronised, renamed over the target and
// the directory synchronised. Blocking: call from a worker thread. No lock is
// taken: callers that need an order between writers of one file serialise
// them; the later rename wins.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quorvel {

// Every file written this way ends up with mode 0600. On a failure before the
// rename the target is unchanged and no temporary file is left behind.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view content);

// Creates a new file (failing if anything exists at `path`) with mode 0600,
// writes all of `content`, synchronises it to stable storage and closes it.
Result<void> write_all_and_sync(const std::filesystem::path& path, std::string_view content);

// Synchronises the directory holding `path`, so a rename in it survives a power loss.
Result<void> sync_parent_dir(const std::filesystem::path& path);

// Removes from `dir` (not below it) the temporary files that writers killed
// half way left behind: ".{name}.{uuid}.tmp" of `write_file_atomic` and
// "{stem}.{uuid}.tmp" of the earlier workspace writers. Only files of exactly
// that form go. Call it at start, before any writer runs. Returns how many
// were removed; a folder that cannot be listed removes nothing.
std::size_t remove_stale_temporary_files(const std::filesystem::path& dir);

// Creates `dir` and any missing parents; folders it creates get mode 0700.
Result<void> create_private_dirs(const std::filesystem::path& dir);

}  // namespace quorvel
