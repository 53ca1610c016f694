/*
 * Aborts a merge only after every changed file that still exists has been backed up. A first pass
 * sorts the changed paths into deleted and backed up; a second confirms that the revision, the
 * path list, the deletions and the contents are still the same. Only then does git run the abort,
 * so an earlier failure leaves the merge in place, along with the backups already written. The
 * change lock is held throughout.
 */
#include <sys/stat.h>

#include <cerrno>

#include "git/merge/conflict_files.h"
#include "git/merge/file_bytes.h"
#include "git/merge/merge_operations.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

struct BackedUp {
  std::string path;
  // Taken from the bytes handed to the backup, so the second pass compares the disk with what was
  // saved without keeping the contents in memory.
  std::string fingerprint;
};

Result<std::vector<std::string>> changed_paths(const GitWorkspace& workspace) {
  // Every path whose index or work-tree copy differs from HEAD: what
  // "diff HEAD" lists and paths staged then changed back, read without
  // rewriting the index.
  return porcelain_paths(QV_TRY(run_workspace_git(
      workspace.root, Args(kUnstagedProbeArgs.begin(), kUnstagedProbeArgs.end()))));
}

// Whether the path exists, walking its components without following links;
// refuses unsafe components and symbolic links.
Result<bool> present_without_links(const fs::path& root, std::string_view relative) {
  const auto components = conflict_path_components(relative);
  if (!components) return fail(std::string(kUnsafeMergePath));
  fs::path prefix = root;
  for (const auto& component : *components) {
    prefix /= component;
    struct stat info {};
    if (::lstat(prefix.c_str(), &info) != 0) {
      // A missing parent folder ends the walk as well: with "a" gone, "a/b.txt" is reported
      // absent.
      if (errno == ENOENT) return false;
      return fail_errno(errno);
    }
    // Tested on every component, because a linked folder would lead the backup to a file
    // elsewhere.
    if (S_ISLNK(info.st_mode)) return fail(std::string(kSymlinkChangesAbort));
  }
  return true;
}

Result<std::string> read_for_backup(const fs::path& root, const std::string& path) {
  auto file = open_conflict_file(root, path);
  if (!file) return fail(Error::with_cause(std::string(kCannotSafelyBackUp), file.error()));
  // The extra byte tells a file of exactly 1 MiB, which is accepted, from a longer one.
  auto bytes = QV_TRY(read_up_to(file->get(), kMergeFileLimit + 1));
  if (bytes.size() > kMergeFileLimit) return fail(std::string(kGrewBeyondBackupLimit));
  return bytes;
}

}  // namespace

Result<MergeState> abort_merge(ChangeLock& change_lock, const std::string& cwd,
                               const std::string& revision) {
  std::lock_guard hold(change_lock);
  const auto workspace = QV_TRY(open_git_workspace(cwd));
  const fs::path root = workspace.root;
  const auto state = QV_TRY(check_merge_revision(workspace, revision));
  if (state.operation != "merge") return fail(std::string(kOnlyOrdinaryMergesAborted));

  const auto before = QV_TRY(changed_paths(workspace));
  std::vector<std::string> deleted;
  std::vector<BackedUp> backed_up;
  for (const auto& path : before) {
    if (!QV_TRY(present_without_links(root, path))) {
      deleted.push_back(path);
      continue;
    }
    const auto bytes = QV_TRY(read_for_backup(root, path));
    QV_TRY(write_merge_backup(workspace.git_dir, path, bytes));
    backed_up.push_back({path, file_fingerprint(bytes)});
  }

  QV_TRY(check_merge_revision(workspace, revision));
  // Catches a path that became changed, or stopped being so, while the backups were written; such
  // a path may have no backup.
  if (QV_TRY(changed_paths(workspace)) != before)
    return fail(std::string(kFilesChangedDuringBackup));
  for (const auto& path : deleted) {
    struct stat info {};
    // Only ENOENT proves the file is still gone; any other error also stops the abort.
    if (::lstat((root / path).c_str(), &info) == 0 || errno != ENOENT) {
      return fail(std::string(kDeletedFileChangedDuringBackup));
    }
  }
  for (const auto& [path, fingerprint] : backed_up) {
    auto file = QV_TRY(open_conflict_file(root, path));
    // A file that has since grown past the limit yields one byte more than any backup holds, so
    // its fingerprint differs.
    if (file_fingerprint(QV_TRY(read_up_to(file.get(), kMergeFileLimit + 1))) != fingerprint) {
      return fail(std::string(kFileChangedDuringBackup));
    }
  }

  QV_TRY(run_workspace_git(root, {"merge", "--abort"}));
  return read_merge_state(workspace);
}

}  // namespace quorvel::git
