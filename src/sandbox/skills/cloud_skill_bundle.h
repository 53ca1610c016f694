// The files of the chosen skills for a cloud task's home bundle, below
// ".agents/skills/{name}/". Links are followed only while they stay inside
// their skill; files that are not text, over 256 KiB, credentials or build
// clutter are left out; a skill that would take the bundle over its count
// or byte limit is skipped whole, and one bad skill never stops the others.
//
// Threads: any worker; reads the file system only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sandbox/store/file_tree.h"

namespace quorvel::sandbox {

inline constexpr std::uintmax_t kMaxSkillFileBytes = 262'144;
inline constexpr std::size_t kMaxSkillBundleFiles = 10'000;
inline constexpr std::uint64_t kMaxSkillBundleBytes = 25'165'824;
inline constexpr std::string_view kSkillBundleTooManyFiles = "Skill bundle exceeds transfer limits";
inline constexpr std::string_view kSkillTooLarge =
    "The skill is larger than a cloud start can carry";
inline constexpr std::string_view kCloudSkillsPrefix = ".agents/skills/";

// Each path's length plus its file's decoded length.
std::uint64_t file_map_byte_size(const FileTree& files);

// The chosen skills' files; `home_so_far` is only counted. Fails only when
// the skills folder exists but cannot be listed, or the whole collection
// does not pass the transfer checks.
Result<FileTree> collect_cloud_skill_files(const std::filesystem::path& skills_dir,
                                           const FileTree& home_so_far,
                                           const std::set<std::string>& chosen);

}  // namespace quorvel::sandbox
