// Small file helpers the merge tool shares: whole-file and bounded reads
// that keep the operating system's error, and plain writes. Every error is
// the system's own ("No such file or directory (os error 2)").
//
// Threads: plain blocking calls; callable from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace quorvel::git {

// 1 MiB: the largest work-tree file, side, result or backup the tool handles.
inline constexpr std::size_t kMergeFileLimit = 1'048'576;

// The whole file; nothing when it does not exist.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);
// The whole file; a missing one is an error too.
Result<std::string> read_whole_file(const std::filesystem::path& path);
// Up to `limit` bytes from the descriptor's current offset.
Result<std::string> read_up_to(int fd, std::size_t limit);
// Creates or truncates `path` (mode 0666 before the umask) and writes `bytes`.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes);
// fsync, retried while interrupted.
Result<void> flush_to_disk(int fd);

}  // namespace quorvel::git
