// Every managed worktree on disk (the managed root of each project, and the
// two legacy folders inside the project), tied to its project and the
// session that uses it, with the bytes it occupies. Sizes are measured now
// (`kFresh`), taken from the size cache "worktree-sizes.json" where its
// entry is younger than a day and the worktree's stamp is unchanged
// (`kCached`, measuring the rest at idle disk priority), or not at all
// (`kNone`). The cache file is rewritten by every list that measures. An
// entry's age is counted in the wall time of the clock the listing is given.
//
// Threads: any thread; the listing blocks on the file system (call from a
// worker). The cache's memory copy is behind a lock held only to copy it.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "projects/project_registry.h"
#include "store/session_index_item.h"

namespace quorvel::git {

inline constexpr std::string_view kSizeCacheFileName = "worktree-sizes.json";
inline constexpr std::uint64_t kSizeCacheMaxAge = 86'400;

struct ManagedWorktree {
  std::filesystem::path path;
  std::string name;
  std::string project_path;
  std::string project_name;
  std::optional<std::string> session_title;
  timespec modified{};
  std::uint64_t size = 0;
};

enum class SizeMode { kFresh, kCached, kNone };

struct Measured {
  std::string stamp;
  std::uint64_t size = 0;
  std::uint64_t at = 0;
  bool operator==(const Measured&) const = default;
};
using SizeCache = std::map<std::string, Measured>;

// Apparent bytes of every entry below `folder`; links are not followed.
std::uint64_t tree_size(const std::filesystem::path& folder);

// Fills `size` at `positions` on at most four threads, idle priority when
// `throttled`.
void measure_trees_in_parallel(std::vector<ManagedWorktree>& list,
                               const std::vector<std::size_t>& positions, bool throttled);

// "{folder}|{.git}|{index}|{HEAD}|{HEAD text}" of fingerprints, or nothing
// when the folder is not a real folder.
std::optional<std::string> worktree_stamp(const std::filesystem::path& folder);
std::string file_fingerprint(const std::filesystem::path& path);

SizeCache load_size_cache();
SizeCache parse_size_cache(std::string_view text);
std::vector<std::size_t> apply_cached_sizes(std::vector<ManagedWorktree>& list,
                                            const SizeCache& cache, std::uint64_t now);
SizeCache update_size_cache(const SizeCache& old, const std::vector<ManagedWorktree>& list,
                            const std::vector<std::size_t>& measured, std::uint64_t now);
void save_size_cache(const SizeCache& cache);

// The list in the order found; callers sort it.
std::vector<ManagedWorktree> measure_worktree_sizes(
    const std::vector<projects::Project>& projects,
    const std::vector<store::SessionIndexItem>& rows, SizeMode mode,
    const Clock& clock = *SystemClock::instance());
// With the stored projects (none when they cannot be read).
std::vector<ManagedWorktree> collect_managed_worktrees(
    const std::vector<store::SessionIndexItem>& rows, SizeMode mode,
    const Clock& clock = *SystemClock::instance());

// Oldest first by modification time, equal times by path.
void sort_oldest_first(std::vector<ManagedWorktree>& list);

}  // namespace quorvel::git
