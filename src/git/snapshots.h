// Working-tree snapshots: a git tree id recording every tracked and
// untracked, non-ignored file of a working tree as it is on disk, written
// through a private scratch index so the user's index, branches and stash
// are never touched. Each repository (by canonical path) has one scratch
// folder "scratch/git-index/{sha256}" in the data directory, owned through
// an exclusive advisory lock on its "owner.lock", so snapshots of one
// repository run one after another, also across processes.
//
// This process watches the working trees it took snapshots of (at most
// eight): a snapshot of a tree that reported no change since the last one,
// whose own index and rule files outside the tree (configuration, excludes
// and attribute files, each looked at every time) are as they were, is the
// last one again. When files were reported (also those of folders made or
// removed), the last tree is written again in-process with those files as
// they are now, read as "git add -A" over a copy of the user's index reads
// them (its entries of those files decide which are tracked and which keep
// their indexed blob, and how line endings convert), so that the cost
// follows the change, not the repository. When the user's index changed
// (a branch switch, staging), the paths whose entries differ from the copy
// of the index the last tree was made over ("seen-index" in the scratch
// folder) are read so too. A file whose entry in the user's index records
// its stat data as they are, and that is older than that index (git's
// racy-clean rule), is taken as the entry holds it, unread, as git takes
// it. Anything else (folders moved, rule files,
// filters, sparse or case-folding checkouts, an index form this does not
// read, more files than are cheaper read one by one) is git's own look: over the scratch index the
// last snapshot left while the rules it was made by hold, it holds every entry of the user's index
// as the user's index holds it and no line ending conversion depends on the index, else over a
// fresh copy of the user's index.
//
// Each watched checkout's object database is held open between snapshots,
// so that the folders a snapshot reads again come from packs already open.
//
// Threads: any thread; the calls block on git and on the owner lock (call
// from a worker), which is waited for on the given clock, by default the
// real one. The index-path cache lock is never held across a wait.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/result.h"
#include "git/runner.h"
#include "platform/process/unique_fd.h"

namespace quorvel::git {

inline constexpr std::chrono::seconds kScratchLockWait{30};
inline constexpr std::chrono::seconds kScratchRunLimit{30};

// The scratch index of a repository while its owner lock is held; the lock
// is released when this is dropped.
struct ScratchIndex {
  std::filesystem::path index;
  process::UniqueFd lock;
};

// The scratch folder of a canonical repository path, inside `data_dir`.
std::filesystem::path scratch_folder_name(const std::filesystem::path& canonical_repository);

// Null when another owner held the lock for all of `kScratchLockWait`. A
// scratch "index.lock" that no live process holds open, left by a run
// that ended without removing it, is removed once the lock is taken.
std::optional<ScratchIndex> lock_scratch_index(const std::filesystem::path& dir,
                                               const Clock& clock = *SystemClock::instance());
// Copies the repository's index over the scratch index, or starts it empty
// when the repository has none.
bool seed_scratch_index(const std::filesystem::path& dir, const std::filesystem::path& index);
// `git` with GIT_INDEX_FILE at the scratch index, 30 s; failures are logged.
// A git stopped at the limit leaves no lock in the scratch folder.
std::optional<std::string> run_git_with_index(const std::filesystem::path& dir,
                                              const std::filesystem::path& index, const Args& args,
                                              std::chrono::seconds limit = kScratchRunLimit);
std::optional<std::string> write_scratch_tree(const std::filesystem::path& dir,
                                              const std::filesystem::path& index);

// The path of the checkout's index file and whether it came from the cache.
std::optional<std::pair<std::filesystem::path, bool>> repository_index_path(const std::string& dir);
void forget_repository_index_path(const std::string& dir);

// The tree of the working tree now, or nothing. Callers that ask for one
// checkout at once share the first snapshot taken after each of them asked.
std::optional<std::string> snapshot_working_tree(const std::filesystem::path& dir);

// The tree of the repository's current index, written without touching it.
std::optional<std::string> scratch_index_tree(const std::filesystem::path& dir);

}  // namespace quorvel::git
