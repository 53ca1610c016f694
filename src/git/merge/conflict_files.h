// The guarded primitives of the merge tool: the revision check every
// changing command makes, opening a conflicted work-tree file without ever
// following a symbolic link (refusing hard links and anything but a small
// regular file), loading a conflict with its three sides, the conflict
// marker test, and backups kept inside the Git directory before anything is
// overwritten. What the tool cannot handle is refused with a fixed sentence
// that sends the user to an external Git client.
//
// Threads: callable from any thread; the loads block on git runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "git/git_workspace.h"
#include "git/merge/merge_state.h"
#include "platform/process/unique_fd.h"

namespace quorvel::git {

inline constexpr std::string_view kRepositoryChanged =
    "The repository changed. Refresh and review the latest state before retrying.";
inline constexpr std::string_view kUnsafeConflictPath = "unsafe conflict path";
inline constexpr std::string_view kCannotEditGitMetadata = "cannot edit Git metadata";
inline constexpr std::string_view kSymlinkConflicts =
    "Symlink conflicts require an external Git client.";
inline constexpr std::string_view kOnlyRegularTextFiles =
    "Only regular text files up to 1 MiB can be resolved here.";
inline constexpr std::string_view kHardLinksAndNonRegular =
    "Hard links and non-regular files must be resolved in an external Git client.";
inline constexpr std::string_view kFilesOver1MiB =
    "Files over 1 MiB require an external Git client.";
inline constexpr std::string_view kBinaryFiles = "Binary files require an external Git client.";
inline constexpr std::string_view kDeleteModifyAndRename =
    "Delete/modify and rename conflicts require an external Git client.";
inline constexpr std::string_view kFileModeConflicts =
    "File mode conflicts require an external Git client.";
inline constexpr std::string_view kNonUtf8Files = "Non-UTF-8 files require an external Git client.";
inline constexpr std::string_view kSymlinksAndSubmodules =
    "Symlinks and submodules require an external Git client.";

// The length of a conflict marker unless the path's "conflict-marker-size"
// attribute gives another.
inline constexpr std::size_t kDefaultConflictMarkerSize = 7;

// The folder of the Git directory that holds every backup.
inline constexpr std::string_view kBackupFolder = "quorvel-merge-backups";

struct ConflictFile {
  std::string path;
  std::string fingerprint;
  std::vector<std::pair<std::string, std::string>> stages;  // (oid, mode): base, ours, theirs
  std::optional<std::string> base;
  std::optional<std::string> ours;
  std::optional<std::string> theirs;
  std::string worktree;
  std::size_t marker_size = kDefaultConflictMarkerSize;
  // The lines of `worktree` (from 0, split at "\n") that are the markers git
  // wrote; a marker-looking line of the sides' own text is not among them.
  std::vector<std::size_t> marker_lines;
};

// The current state, or the changed-repository sentence unless its revision
// equals `expected` byte for byte.
Result<MergeState> check_merge_revision(const GitWorkspace& workspace, std::string_view expected);

// Lowercase hex SHA-256 of a file's bytes as read.
std::string file_fingerprint(std::string_view bytes);

// The repository-relative path as components; "unsafe conflict path" for an
// empty path, a NUL, a leading "/" or "./", or a ".." component. Repeated
// separators and interior "." segments are dropped.
Result<std::vector<std::string>> conflict_path_components(std::string_view relative);

// Read-write, close-on-exec, at offset 0; never through a symbolic link.
Result<process::UniqueFd> open_conflict_file(const std::filesystem::path& root,
                                             std::string_view relative);

// A conflict without ours or theirs (delete/modify, a rename) is refused in
// words, also when no work-tree file is left.
Result<ConflictFile> load_conflict_file(const GitWorkspace& workspace,
                                        const MergeConflict& conflict);
Result<std::optional<std::string>> read_side_text(const GitWorkspace& workspace,
                                                  const std::optional<MergeSide>& side);

// Whether a result keeps git's markers: a line that begins with exactly
// `marker_size` "<" or ">" followed by a space, a tab, a carriage return or
// the line's end. A longer run ("========" under a title) is text, and so is
// a run of "=" or "|" outside a region that a "<" line opens.
bool has_conflict_markers(std::string_view text,
                          std::size_t marker_size = kDefaultConflictMarkerSize);

// The size of the markers git's merge wrote into `path`: its
// "conflict-marker-size" attribute as the work tree the merge started in
// gave it, read as git reads it (a positive number, else the default). Each
// ".gitattributes" the merge left alone is read from the work tree, an
// uncommitted edit included; one it changed or left conflicted is HEAD's.
Result<std::size_t> conflict_marker_size(const GitWorkspace& workspace, std::string_view path);

// <git dir>/quorvel-merge-backups/<uuid>/ with "path.txt" and "contents";
// returns that folder. A half-written backup stays.
Result<std::filesystem::path> write_merge_backup(const std::filesystem::path& git_dir,
                                                 std::string_view relative,
                                                 std::string_view contents);

}  // namespace quorvel::git
