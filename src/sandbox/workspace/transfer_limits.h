// The limits every file tree sent to a sandbox keeps, the same numbers for
// collecting a tree and for checking one: at most 10,000 files, each at most
// 8 MiB, 64 MiB in all, and plain relative paths of which none is both a
// file and a folder.
//
// Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sandbox/store/file_tree.h"

namespace quorvel::sandbox {

inline constexpr std::size_t kMaxTransferFiles = 10'000;
inline constexpr std::size_t kMaxTransferRepositories = 10'000;
inline constexpr std::uint64_t kMaxTransferFileBytes = 8ULL * 1024 * 1024;
inline constexpr std::uint64_t kMaxTransferTotalBytes = 64ULL * 1024 * 1024;
// The base64 length of 8 MiB.
inline constexpr std::size_t kMaxTransferFileText = (kMaxTransferFileBytes + 2) / 3 * 4;

inline constexpr std::string_view kTransferFileTextTooLong = "file exceeds transfer limit";
inline constexpr std::string_view kTransferTotalTooLarge =
    "workspace exceeds the 64 MiB transfer limit";
inline constexpr std::string_view kInvalidWorkspaceEncoding = "invalid workspace encoding";

// "workspace exceeds 10000 files".
std::string too_many_files_text();
// "workspace exceeds 10000 repository directories".
std::string too_many_repositories_text();
// "{path} exceeds the 8 MiB transfer limit".
std::string file_too_large_text(std::string_view path);
// "workspace exceeds the 64 MiB transfer limit at {path}".
std::string total_too_large_at_text(std::string_view path);

// Checks `tree` against the limits, its keys with `check_workspace_path`,
// and its data as padded standard base64. Reads nothing from disk; an empty
// tree is valid.
Result<void> validate_transfer_files(const FileTree& tree);

}  // namespace quorvel::sandbox
