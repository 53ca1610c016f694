// The folder "coworkers" of the data directory, where this computer keeps what it
// remembers of coworkers, and the forgiving reading of its JSON files.
//
// Threads: any; blocks on the file system.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/result.h"

namespace quorvel::coworkers {

// Made (0700) when missing.
Result<std::filesystem::path> coworkers_folder();
// The file's JSON; none when it is missing, unreadable or not JSON.
std::optional<nlohmann::json> read_coworker_file(const std::filesystem::path& path);

}  // namespace quorvel::coworkers
