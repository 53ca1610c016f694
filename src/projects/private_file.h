// Replacement of a private state file of this area ("workspaces.json",
// "credentials.json") through a sibling "{stem}.{uuid}.tmp": the staged copy
// is created exclusively with mode 0600 and synchronised, renamed over the
// target, and the folder synchronised, so a rename survives a power loss.
// On any failure the target is unchanged and no staged copy is left behind
// (it may hold secrets).
//
// Threads: any; blocks on the file system. Writers of one file serialise
// themselves (the registry lock).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quorvel::projects {

Result<void> replace_private_file(const std::filesystem::path& path, std::string_view content);

}  // namespace quorvel::projects
