// The durable whole-file write of every sandbox record (state records,
// snapshot manifests, lifecycle records) and of the other records kept
// beside them: a temporary "write-<uuid>.tmp" in the target's folder, flushed,
// renamed over the target, and the folder flushed. A reader sees the old
// content or the new one, and the new content is on stable storage when the
// call returns. Failures carry the system's error text alone. Blocking: call from a worker thread.
// No lock is taken; the later of two writers of one path wins.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kMissingParent = "missing parent";

// Creates the missing folders above `path` (0700), then replaces the file's
// whole content with `bytes` (mode 0600). A bare root fails with
// "missing parent" and creates nothing. On a failure before the rename the
// target is unchanged.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quorvel::sandbox
