/*
 * Concludes an ordinary merge by letting git commit on the locked copy of the index, then proving
 * that the commit is the expected one before that copy replaces the real index. Control passes
 * through three phases: checks and a recovery folder, where a failure changes nothing; the commit
 * and its verification, where a failure leaves the lock file for recovery; and publication. The
 * order matters, because after the commit has started a retry could commit twice.
 */
#include <fmt/format.h>

#include <cctype>

#include "base/text.h"
#include "git/merge/conflict_files.h"
#include "git/merge/file_bytes.h"
#include "git/merge/index_lock.h"
#include "git/merge/merge_operations.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

// Splits at runs of whitespace, so " a  b" gives "a" and "b". The results are views into the
// argument, which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    const auto start = at;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    // Trailing whitespace leaves both positions at the end of the text; the test keeps that from
    // adding an empty word.
    if (at > start) found.push_back(text.substr(start, at - start));
  }
  return found;
}

// The recovery folder: the index, the starting state and the merge files.
Result<fs::path> save_recovery_data(const GitWorkspace& workspace, const MergeState& start) {
  const auto index = QV_TRY(read_whole_file(workspace.index_path));
  auto folder = QV_TRY(write_merge_backup(workspace.git_dir, "merge-completion-index", index));
  QV_TRY_VOID(write_new_file(folder / "state.json", to_json(start).dump()));
  for (const char* name : {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "ORIG_HEAD"}) {
    const auto bytes = QV_TRY(read_file_if_present(fs::path(workspace.git_dir) / name));
    // A merge file that does not exist is saved as an empty one, while a read error other than
    // absence stops the completion before the commit.
    QV_TRY_VOID(write_new_file(folder / name, bytes.value_or("")));
  }
  return folder;
}

}  // namespace

Result<MergeState> complete_merge(ChangeLock& change_lock, const std::string& cwd,
                                  const std::string& revision, const std::string& message) {
  std::lock_guard hold(change_lock);
  const auto workspace = QV_TRY(open_git_workspace(cwd));
  // Taken before the revision check, so the state that gets approved is one read while the index
  // is already locked.
  auto lock = QV_TRY(take_index_lock(workspace.index_path));
  const auto lock_path = lock.path().string();

  // Preparation: any failure retires the lock and changes nothing.
  const auto start = QV_TRY(check_merge_revision(workspace, revision));
  if (start.operation != "merge" || !start.conflicts.empty()) {
    return fail(std::string(kResolveAllConflictsFirst));
  }
  if (start.unstaged) return fail(std::string(kUnstagedEdits));
  // Trimming serves the test alone; git receives the message as it was typed.
  if (text::trim(message).empty()) return fail(std::string(kMergeNeedsMessage));
  const auto recovery = QV_TRY(save_recovery_data(workspace, start)).string();

  // The commit: until it is verified, every failure leaves the lock in place.
  lock.leave_in_place();
  // Failure has two layers: an empty result means the run itself broke down and its outcome is
  // unknown, while a refusal by git or a hook arrives as an exit status and is judged below.
  auto commit = spawn_workspace_git(workspace.root, {"commit", "-m", message}, lock_path);
  if (!commit) {
    return fail(Error::with_cause(
        fmt::format("Merge completion is uncertain. Keep {} and inspect recovery data at {} "
                    "before retrying.",
                    lock_path, recovery),
        commit.error()));
  }
  // The commit and its hooks may have rewritten the locked index, so its present bytes are saved
  // before anything is judged.
  const auto prepared = QV_TRY(read_whole_file(lock_path));
  if (auto saved = write_new_file(fs::path(recovery) / "prepared-index", prepared); !saved) {
    return fail(Error::with_cause(
        fmt::format("Could not save the prepared index. Keep {} for recovery; a commit may "
                    "already exist.",
                    lock_path),
        saved.error()));
  }
  const auto after = QV_TRY(read_merge_state(workspace));

  // A failed exit status is not proof enough that nothing happened. HEAD, the branch and the merge
  // in progress must also be unchanged; otherwise control falls through to the verification, which
  // rejects any failed status and keeps the lock.
  if (!commit->status.success() && after.head == start.head && after.branch == start.branch &&
      after.operation == "merge") {
    lock.rearm();  // refused by a hook or by git: nothing moved, the lock is retired
    return fail(fmt::format("{}\nThe original index is unchanged. Hook/index recovery data: {}",
                            text::trim(text::to_valid_utf8(commit->standard_error)), recovery));
  }

  // Prints the commit followed by its parents, so a two-parent merge gives exactly three words.
  const auto parents =
      QV_TRY(require_utf8_git_name(workspace.root, {"rev-list", "--parents", "-n", "1", "HEAD"}));
  // Writes the tree that the locked index describes; if it equals HEAD's tree, the index about to
  // be published matches the commit.
  const auto prepared_tree = QV_TRY(run_workspace_git(workspace.root, {"write-tree"}, lock_path));
  const auto head_tree = QV_TRY(run_workspace_git(workspace.root, {"rev-parse", "HEAD^{tree}"}));
  const auto listed = words(parents);
  // The size is tested before the words are indexed. The first parent must be the old HEAD and the
  // second the incoming commit; a missing one becomes "", which equals no word.
  const bool accepted = commit->status.success() && listed.size() == 3 &&
                        listed[1] == start.head.value_or("") &&
                        listed[2] == start.incoming.value_or("") && after.branch == start.branch &&
                        prepared_tree == head_tree;
  if (!accepted) {
    return fail(fmt::format(
        "The repository moved during merge completion. A commit may already exist. Do not retry "
        "or delete {}. Review recovery data at {} in your Git client.",
        lock_path, recovery));
  }
  lock.rearm();
  if (auto published = publish_index_lock(std::move(lock), workspace.index_path); !published) {
    return fail(Error::with_cause(
        fmt::format("The merge commit was created, but publishing its index failed. Do not commit "
                    "again; recover using {}.",
                    recovery),
        published.error()));
  }
  // Read after publication, so the returned revision already covers the new index.
  return read_merge_state(workspace);
}

}  // namespace quorvel::git
