// Landing a sandbox's work into the project: the difference between the
// sandbox's baseline and current trees written as commits on the local
// branch "sandbox/<12>" of the project and of every nested repository that
// holds changed files, never touching a checked-out branch, working tree or
// index. After a landing the current tree is the new baseline (the same
// changes never land twice) and "landed.json" in the sandbox directory lists
// the repositories that hold the branch, which the merge, checkout and pull
// request actions ask for.
//
// Threads: blocks on git and the file system (worker threads). A landing
// holds the session's sandbox operations lock for its whole length and,
// inside it, the repository change lock while the branches are written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "git/change_lock.h"
#include "sandbox/store/sandbox_summary.h"
#include "sandbox/store/working_state.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kLandedFileName = "landed.json";
inline constexpr std::string_view kNothingLandedYet =
    "Nothing has landed yet. Land the sandbox's changes first.";
inline constexpr std::string_view kLandingNeedsCommit =
    "Landing needs a Git project with at least one commit. Commit the project first, then land "
    "again.";

// "The nested repository {} has no commit to land on. Commit it first, then land again."
std::string nested_repository_without_commit_text(std::string_view repository);
// "Nothing new to land: {} already holds every change."
std::string nothing_new_to_land_text(std::string_view branch);
// "Landed {n} file(s) on {branch}." or "..., and in {nested}."
std::string landed_text(std::size_t files, std::string_view branch,
                        const std::vector<std::string>& nested);

// Each path's repository: the deepest ancestor folder below `project` that
// holds a ".git" entry which is not a link, "" (the project) when none does.
std::map<std::string, std::string> map_paths_to_repositories(const std::filesystem::path& project,
                                                             const std::vector<std::string>& paths);

// Lands the session's changes; the view carries the outcome message.
// `change_lock` is the application's repository change lock (none in tests
// that need none).
Result<SandboxView> land_sandbox_changes(std::string_view session_id, git::ChangeLock* change_lock);

// The repositories "landed.json" lists; empty when it is missing or is not a
// JSON array of strings.
std::vector<std::string> read_landed_record(std::string_view session_id);

struct LandedRepository {
  std::string path;  // relative to the project; "" for the project itself
  std::filesystem::path directory;
};
// The recorded repositories that still have the branch, in their order;
// `kNothingLandedYet` when none does.
Result<std::vector<LandedRepository>> require_landed_branch(const State& state,
                                                            std::string_view branch);

// The view after a landing or a landed-branch action: `message`, phase
// "ready", the stored state's changed-file count and review revision.
Result<SandboxView> landing_source_tree(std::string_view session_id, std::string_view branch,
                                        std::string message, std::uint64_t landed = 0);

}  // namespace quorvel::sandbox
