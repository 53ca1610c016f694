// The merge tool's commands as operations: beginning a merge, the document
// of one conflicted file, saving a resolution, completing the merge commit
// and aborting. Each changing operation holds the whole change lock (every
// repository's changes wait) for its whole run and first proves that the repository is still in the
// state the interface last showed (the revision); nothing the user had is
// deleted (overwritten files and the index are backed up in the Git
// directory first, and an index the tool gives up is moved aside).
//
// Threads: callable from any thread; every call blocks on git (call from a
// worker). `change_lock` is the lock every repository-changing command of
// the application shares.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "git/change_lock.h"
#include "git/merge/merge_state.h"

namespace quorvel::git {

inline constexpr std::string_view kFinishCurrentOperation =
    "Finish the current Git operation first.";
inline constexpr std::string_view kChooseValidBranch =
    "Choose a valid local or remote-tracking branch.";
inline constexpr std::string_view kIncomingBranchMoved =
    "The incoming branch moved. Refresh and confirm its latest commit before merging.";
inline constexpr std::string_view kCommitOrStashFirst =
    "Commit or stash all changes before starting a merge. Nothing has been changed.";
inline constexpr std::string_view kOnlyOrdinaryMergesResolved =
    "Only ordinary merges can be resolved here.";
inline constexpr std::string_view kDocumentNoLongerConflicted =
    "This file is no longer conflicted. Refresh the view.";
inline constexpr std::string_view kNoLongerConflicted = "This file is no longer conflicted.";
inline constexpr std::string_view kChangedOutsideEditor =
    "The file changed outside this editor. Reload it before saving; your draft has not been "
    "written.";
inline constexpr std::string_view kRemoveEveryMarker =
    "Remove every conflict marker and keep the result below 1 MiB before marking it resolved.";
inline constexpr std::string_view kChangedBeforeSaving =
    "The file changed before saving. Reload it first.";
inline constexpr std::string_view kChangedWhileStaging =
    "The file changed while staging. It remains unresolved; review it again.";
inline constexpr std::string_view kResolveAllConflictsFirst =
    "Resolve all conflicts in this ordinary merge first.";
inline constexpr std::string_view kUnstagedEdits =
    "There are unstaged edits. Review and stage them before completing the merge.";
inline constexpr std::string_view kMergeNeedsMessage = "A merge commit needs a message.";
inline constexpr std::string_view kOnlyOrdinaryMergesAborted =
    "Only ordinary merges can be aborted here.";
inline constexpr std::string_view kUnsafeMergePath = "Unsafe merge path.";
inline constexpr std::string_view kSymlinkChangesAbort =
    "Symlink changes must be aborted in an external Git client.";
inline constexpr std::string_view kCannotSafelyBackUp =
    "Cannot safely back up this merge. Abort it with an external Git client instead.";
inline constexpr std::string_view kGrewBeyondBackupLimit =
    "The file grew beyond the backup limit. Use an external Git client to abort.";
inline constexpr std::string_view kFilesChangedDuringBackup =
    "Files changed during backup. Refresh before aborting.";
inline constexpr std::string_view kDeletedFileChangedDuringBackup =
    "A deleted file changed during backup. Refresh before aborting.";
inline constexpr std::string_view kFileChangedDuringBackup =
    "A file changed during backup. Refresh before aborting.";

// "An ignored file or directory would be overwritten at {path}. ..."
std::string ignored_collision_sentence(std::string_view path);
// The first incoming path that equals an ignored entry, lies inside one, or
// holds one; nothing when none collides.
std::optional<std::string> first_ignored_collision(const std::vector<std::string>& incoming,
                                                   const std::vector<std::string>& ignored);

Result<MergeState> begin_merge(ChangeLock& change_lock, const std::string& cwd,
                               const std::string& revision, const std::string& target,
                               const std::string& target_oid);

// A file the tool cannot handle is not an error: the document then carries
// only its path and the reason in "unsupported".
Result<nlohmann::ordered_json> merge_document(const std::string& cwd, const std::string& revision,
                                              const std::string& path);

Result<MergeState> resolve_merge_file(ChangeLock& change_lock, const std::string& cwd,
                                      const std::string& revision, const std::string& path,
                                      const std::string& fingerprint, const std::string& result);

Result<MergeState> complete_merge(ChangeLock& change_lock, const std::string& cwd,
                                  const std::string& revision, const std::string& message);

Result<MergeState> abort_merge(ChangeLock& change_lock, const std::string& cwd,
                               const std::string& revision);

}  // namespace quorvel::git
