// Names of managed worktrees. A session that works in its own worktree gets
// a directory named after a short name in the project's managed worktrees
// folder and a branch "worktree-{name}". `allocate_worktree_name` checks a
// requested name, or draws a fresh "{adjective}-{colour}-{landmark}" one, so
// that no session of the project, no local or remote-tracking branch and no
// directory in the managed folder already uses it. Nothing reserves the
// name: the caller creates the directory and the branch afterwards.
//
// The store runs no program itself: the caller gives the git runner (the git
// area's, with its time limits and scrubbed environment).
//
// Threads: call from worker threads; the allocation blocks on `git` and the
// file system and takes no lock beyond the index snapshot.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/session_index.h"

namespace quorvel::store {

inline constexpr std::array<std::string_view, 32> kWorktreeAdjectives = {
    "amber", "brisk", "calm", "dusky", "eager",  "fleet", "gentle", "hazy",
    "ivory", "jolly", "keen", "lucid", "mellow", "noble", "opal",   "quiet",
    "rapid", "sunny", "tidy", "vivid", "witty",  "young", "zesty",  "bold",
    "crisp", "deft",  "fair", "glad",  "humble", "kind",  "lively", "merry"};
inline constexpr std::array<std::string_view, 32> kWorktreeColours = {
    "azure",  "bronze", "crimson", "denim", "emerald", "fuchsia", "gold",  "hazel",
    "indigo", "jade",   "khaki",   "lilac", "maroon",  "navy",    "olive", "plum",
    "rose",   "sage",   "teal",    "umber", "violet",  "wheat",   "coral", "cobalt",
    "ochre",  "pearl",  "ruby",    "slate", "topaz",   "cream",   "mint",  "peach"};
inline constexpr std::array<std::string_view, 32> kWorktreeLandmarks = {
    "atlas",  "beacon", "cedar",  "delta",   "ember",   "fjord",  "grove",   "harbor",
    "isle",   "jetty",  "kite",   "lantern", "meadow",  "nimbus", "orchard", "pebble",
    "quarry", "ridge",  "summit", "tundra",  "valley",  "willow", "yarrow",  "zephyr",
    "bay",    "canyon", "dune",   "falcon",  "glacier", "heron",  "inlet",   "lagoon"};

inline constexpr std::string_view kWorktreeBranchPrefix = "worktree-";
inline constexpr std::size_t kWorktreeNameMaxBytes = 64;
inline constexpr std::string_view kInvalidWorktreeName =
    "A worktree name must be 1 to 64 letters, digits, '.', '_' or '-', must not start with '.' "
    "or '-', and must not contain '..' or end in '.' or '.lock'.";
inline constexpr int kWorktreeNameAttempts = 16;
inline constexpr std::string_view kNoGitRunner = "no git runner was given for the worktree names";

// Runs `git` in `repository` and gives its standard output; a run that does
// not exit with status 0 is an error (its standard error, or "git {} failed").
Result<std::string> run_git(const std::string& repository, const std::vector<std::string>& args);
Result<void> run_git_checked(const std::string& directory, const std::vector<std::string>& args);

// The one rule for a worktree name, whoever asks for it: a single plain
// path component whose branch "worktree-{name}" git accepts. With this
// alphabet git's branch-name rules reduce to the trailing "." and ".lock".
bool is_valid_worktree_name(std::string_view name);
// The same rule as a result carrying `kInvalidWorktreeName`.
Result<void> check_worktree_name(std::string_view name);

// The local branch names of the repository (short names).
Result<std::vector<std::string>> local_branch_names(const std::string& repository);

// The worktree names revealed by "for-each-ref --format=%(refname)" output:
// "worktree-{name}" branches under refs/heads/ or refs/remotes/<remote>/.
std::vector<std::string> worktree_names_from_refs(std::string_view git_output);

// The name "{}-{}-{}" of three word indexes (each taken modulo 32).
std::string worktree_name_from_indexes(std::uint8_t first, std::uint8_t second, std::uint8_t third);

// What the allocation asks outside the index. `managed_worktree_path` and
// `git` (a run's standard output, or its error) are the caller's to give;
// without `local_branches` the branches come from the same reference listing.
struct WorktreeNameSources {
  std::function<std::string(const std::string& project, const std::string& name)>
      managed_worktree_path = nullptr;
  std::function<Result<std::string>(const std::string&, const std::vector<std::string>&)> git =
      nullptr;
  std::function<Result<std::vector<std::string>>(const std::string&)> local_branches = nullptr;
  // Three random bytes per draw; by default the last three of a new UUID.
  std::function<std::array<std::uint8_t, 3>()> random_draw = nullptr;
};

// A name whose directory in the managed folder is free: the requested one,
// or one of at most 16 random draws.
Result<std::string> pick_worktree_name(const std::string& project_path,
                                       const std::optional<std::string>& requested,
                                       const WorktreeNameSources& sources);

// The name to use for a new worktree of the project (see above).
Result<std::string> allocate_worktree_name(SessionIndexStore& index,
                                           const std::string& project_path,
                                           const std::optional<std::string>& requested,
                                           const WorktreeNameSources& sources);

}  // namespace quorvel::store
