// Creating the harness's own folders (0700, with their parents): a path that
// exists as something other than a folder is a failure, not a folder.
//
// Threads: any; blocks on the file system.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace quorvel::harness {

// Fails with "couldn't create {path}" over the cause.
Result<void> create_private_folder(const std::filesystem::path& folder);

}  // namespace quorvel::harness
