// Reading a state file of the application (settings.json, providers.json,
// projects.json, the workspace and session index files, the window state)
// whole, safely whatever is found in its place: a FIFO, a device or a socket
// is refused without blocking (the file is opened non-blocking and checked
// before a byte is read) with a sentence that names the file, and so is a
// file past the size cap, before it is read into memory. A folder is the
// operating system's "Is a directory".
// Blocking file reads; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace quorvel {

// Generous for any state file; a file past it is not one of ours.
inline constexpr std::uint64_t kStateFileSizeCap = 64ull << 20;

// Refuses a text that `read_state_file_bytes` would refuse once written:
// "{path} would be larger than {cap}, more than a state file may hold, so it
// was left as it is." Writers call it before they replace the file.
Result<void> check_state_file_size(const std::filesystem::path& path, std::size_t bytes,
                                   std::uint64_t size_cap = kStateFileSizeCap);

// "{path} is not a regular file; move it away and try again."
std::string not_a_regular_file(const std::filesystem::path& path);

// The whole content; nullopt when nothing is at `path`. A failure to open or
// read is the operating system's error.
Result<std::optional<std::string>> read_state_file_bytes(
    const std::filesystem::path& path, std::uint64_t size_cap = kStateFileSizeCap);

}  // namespace quorvel
