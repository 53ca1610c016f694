// What changed since a turn's baseline: the files that differ between the
// baseline tree and a head (a given tree or commit, or a fresh snapshot of
// the working tree), with their line counts. Only reads the repository (a
// fresh snapshot writes its objects); takes no lock.
//
// Threads: any thread; blocks on git (call from a worker).
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::git {

inline constexpr std::string_view kSnapshotCollected =
    "this turn's snapshot is no longer in the repository — git has since collected it";

enum class ChangeStatus { kAdded, kModified, kDeleted, kRenamed };

struct ChangedFile {
  std::string path;
  std::optional<std::string> old_path;
  ChangeStatus status = ChangeStatus::kModified;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  bool binary = false;
  bool operator==(const ChangedFile&) const = default;
};

struct ChangeSet {
  std::string base;
  std::string head;
  std::vector<ChangedFile> files;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  std::optional<std::string> top;
};

// The compact JSON the interface and the cloud review read.
nlohmann::ordered_json serialize_file_changes(const ChangeSet& changes);

// The entries of "diff -M -z --name-status" and the counts of "--numstat".
std::vector<ChangedFile> parse_name_status(std::string_view output);
void apply_numstat(std::vector<ChangedFile>& files, std::string_view output);

Result<bool> object_exists(const std::filesystem::path& cwd, const std::string& id);

Result<ChangeSet> collect_changes_since(const std::filesystem::path& cwd,
                                        const std::string& baseline,
                                        const std::optional<std::string>& head);

}  // namespace quorvel::git
