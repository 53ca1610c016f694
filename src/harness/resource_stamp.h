// The resource stamp of a working folder: a SHA-256 over the paths and file
// metadata of everything that decides which slash commands `pi` offers
// there (the agent program, its settings and trust files, the resource
// folders of the application's agent folder and of the project's ".pi",
// the ".agents/skills" folders up to the repository root and in the home
// folder, and the resources the two settings files name). Only the two
// settings files are read; a scan past 20,000 entries has no stamp.
//
// Threads: plain functions; they block on the file system (call from a
// worker).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/hash.h"

namespace quorvel::harness {

inline constexpr std::size_t kStampEntryLimit = 20'000;
inline constexpr int kResourceTreeDepth = 8;
inline constexpr int kSkillsTreeDepth = 12;

struct StampState {
  hash::Sha256 digest;
  std::size_t entries = 0;
};

// One path and its metadata (following links), or "-" without metadata.
void hash_resource_path(StampState& state, const std::filesystem::path& path);
// The folder's own and ignore-file entries, then its visible items, sorted.
std::vector<std::pair<std::filesystem::path, bool>> list_resource_dir(
    StampState& state, const std::filesystem::path& folder);
void hash_resource_tree(StampState& state, const std::filesystem::path& folder, int depth);
void hash_skills_dir(StampState& state, const std::filesystem::path& folder, int depth);
// An agent folder's "extensions", "skills", "prompts", "npm" and "git".
void hash_resource_dir(StampState& state, const std::filesystem::path& folder);

// 64 lowercase hex digits, or none past the entry limit.
std::optional<std::string> scan_agent_resources(const std::filesystem::path& pi,
                                                const std::filesystem::path& agent,
                                                const std::filesystem::path& home,
                                                const std::filesystem::path& cwd);

}  // namespace quorvel::harness
