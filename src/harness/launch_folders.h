// The per-launch folders of agent runs: "pi-launch/<prefix>-<uuid>.<pid>.
// <sec>.<usec>" under the data directory, where a launch's secrets wait for
// the agent's extension, which reads them once. The name carries the
// identity of the process that made the folder (its pid and the start time
// the kernel records for it), so a folder whose maker is gone (killed, or
// crashed before it could remove it) is told from one still in use however
// old it is, and a reused pid is never taken for its maker.
//
// Threads: any; blocks on the file system and /proc.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "harness/process_identity.h"

namespace quorvel::harness {

// The name of a folder made by `owner`.
std::string launch_folder_name(std::string_view prefix, const ProcessIdentity& owner);

// Makes a new folder (0700, with its parents) owned by this process.
Result<std::filesystem::path> new_launch_folder(const std::filesystem::path& app_dir,
                                                std::string_view prefix);

// Removes the launch folders of processes that are gone, with whatever they
// still hold, and the empty ones of earlier builds, whose names say no owner.
// A folder whose owner cannot be checked stays. Gives how many went.
std::size_t sweep_stale_launch_folders(const std::filesystem::path& app_dir);

}  // namespace quorvel::harness
