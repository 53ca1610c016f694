// How much a sandbox's work changed the project, as lines added and
// removed: the cloud client's counts for a cloud sandbox's branch, and for a
// sandbox of the retired backend a diff of its baseline against its current
// files, built in the sandbox's own workspace repository under an empty
// configuration, with renames paired up.
//
// Threads: any; blocks on the file system, git and the cloud client (worker
// threads). Takes no lock: it only reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"
#include "sandbox/store/cloud_services.h"
#include "sandbox/store/file_tree.h"

namespace quorvel::sandbox {

struct ChangeCounts {
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  friend bool operator==(const ChangeCounts&, const ChangeCounts&) = default;
};

// {"added","removed"}
nlohmann::ordered_json change_counts_json(const ChangeCounts& counts);

// Equal trees count nothing and open nothing; otherwise both trees must pass
// the transfer limits (baseline first) and are written as git trees into the
// repository at `workspace`, whose configuration is replaced by an empty one.
Result<ChangeCounts> count_tree_changes(const std::filesystem::path& workspace,
                                        const FileTree& baseline, const FileTree& current);

// The counts of the session's sandbox.
Result<ChangeCounts> sandbox_change_counts(
    std::string_view session_id, SandboxCloudServices& cloud = *installed_sandbox_cloud_services());

}  // namespace quorvel::sandbox
