// Reading a whole file that may be no larger than a limit, without ever
// holding more than one byte beyond it. Callable from any thread; blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace quorvel::sandbox {

// The file's bytes (a final link is not followed), nothing when it holds
// more than `limit`, or the system's error.
Result<std::optional<std::string>> read_at_most(const std::filesystem::path& path,
                                                std::uint64_t limit);
// The same from an open descriptor, read from where it stands.
Result<std::optional<std::string>> read_at_most(int fd, std::uint64_t limit);

}  // namespace quorvel::sandbox
