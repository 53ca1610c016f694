#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "git/merge/conflict_files.h"
#include "git/merge/file_bytes.h"
#include "git/merge/index_lock.h"
#include "git/merge/marker_lines.h"
#include "git/merge/merge_operations.h"

namespace quorvel::git {
namespace {

// Replaces the file's contents through its open handle, keeping its inode,
// mode and owner, and flushes it to the device.
Result<void> overwrite_through(int fd, std::string_view result) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail_errno(errno);
  QV_TRY_VOID(write_all(fd, result));
  if (::ftruncate(fd, static_cast<off_t>(result.size())) != 0) return fail_errno(errno);
  return flush_to_disk(fd);
}

}  // namespace

Result<MergeState> resolve_merge_file(ChangeLock& change_lock, const std::string& cwd,
                                      const std::string& revision, const std::string& path,
                                      const std::string& fingerprint, const std::string& result) {
  std::lock_guard hold(change_lock);
  const auto workspace = QV_TRY(open_git_workspace(cwd));
  // A refusal below drops the lock, which is moved aside for the user.
  auto lock = QV_TRY(take_index_lock(workspace.index_path));
  const auto state = QV_TRY(check_merge_revision(workspace, revision));
  if (state.operation != "merge") return fail(std::string(kOnlyOrdinaryMergesResolved));
  const MergeConflict* conflict = find_conflict(state, path);
  if (conflict == nullptr) return fail(std::string(kNoLongerConflicted));
  const auto loaded = QV_TRY(load_conflict_file(workspace, *conflict));
  if (loaded.fingerprint != fingerprint) return fail(std::string(kChangedOutsideEditor));
  // Markers are the ones git wrote, at its size; a marker-looking line of
  // the sides' own text may stay.
  if (result.size() > kMergeFileLimit || result.find('\0') != std::string::npos ||
      markers_left(loaded.worktree, loaded.marker_lines, result, loaded.marker_size)) {
    return fail(std::string(kRemoveEveryMarker));
  }

  auto handle = QV_TRY(open_conflict_file(workspace.root, path));
  const auto previous = QV_TRY(read_up_to(handle.get(), kMergeFileLimit + 1));
  if (file_fingerprint(previous) != fingerprint) return fail(std::string(kChangedBeforeSaving));
  const auto backup = QV_TRY(write_merge_backup(workspace.git_dir, path, previous));
  QV_TRY_VOID(overwrite_through(handle.get(), result));

  auto staged = run_workspace_git(workspace.root, {"add", "--", path}, lock.path().string());
  if (!staged) {
    return fail(fmt::format(
        "The result was saved but could not be staged: {}. The previous file is backed up at {}.",
        staged.error().chain(), backup.string()));
  }
  {
    auto again = QV_TRY(open_conflict_file(workspace.root, path));
    if (QV_TRY(read_up_to(again.get(), kMergeFileLimit + 1)) != result) {
      return fail(std::string(kChangedWhileStaging));
    }
  }
  QV_TRY(check_merge_revision(workspace, revision));
  QV_TRY_VOID(publish_index_lock(std::move(lock), workspace.index_path));
  return read_merge_state(workspace);
}

}  // namespace quorvel::git
