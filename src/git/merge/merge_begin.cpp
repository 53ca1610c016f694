/*
 * Starts a merge without committing it, once a series of checks has passed. Under the change lock
 * it confirms the revision, the idle state, the branch's commit, a clean work tree and that no
 * ignored file is in the way, and then runs git. The state read afterwards, rather than the exit
 * code alone, decides the outcome.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "git/merge/conflict_files.h"
#include "git/merge/merge_operations.h"

namespace quorvel::git {
namespace {

bool collides(std::string_view incoming, std::string_view ignored) {
  while (ignored.ends_with('/')) ignored.remove_suffix(1);
  const auto inside = [](std::string_view path, std::string_view folder) {
    // The "/" test keeps "builder" from counting as inside "build", and the size test before it
    // keeps the index in range. An ignored "build/" thus collides with an incoming "build/a.txt",
    // and an ignored "build/x" with an incoming file "build".
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
  };
  return incoming == ignored || inside(incoming, ignored) || inside(ignored, incoming);
}

}  // namespace

std::string ignored_collision_sentence(std::string_view path) {
  return fmt::format(
      "An ignored file or directory would be overwritten at {}. Move or back it up before "
      "merging. Nothing has been changed.",
      path);
}

std::optional<std::string> first_ignored_collision(const std::vector<std::string>& incoming,
                                                   const std::vector<std::string>& ignored) {
  for (const auto& path : incoming) {
    for (const auto& entry : ignored) {
      if (collides(path, entry)) return path;
    }
  }
  return std::nullopt;
}

Result<MergeState> begin_merge(ChangeLock& change_lock, const std::string& cwd,
                               const std::string& revision, const std::string& target,
                               const std::string& target_oid) {
  std::lock_guard hold(change_lock);
  const auto workspace = QV_TRY(open_git_workspace(cwd));
  const std::filesystem::path root = workspace.root;
  const auto state = QV_TRY(check_merge_revision(workspace, revision));
  if (state.operation != "none" || !state.head) return fail(std::string(kFinishCurrentOperation));
  // A leading "-" would make git read the name as an option.
  if (target.empty() || target.starts_with('-') || target.find('\0') != std::string::npos) {
    return fail(std::string(kChooseValidBranch));
  }
  // The suffix peels an annotated tag to its commit, so the result can be compared with
  // `target_oid`.
  const auto resolved =
      QV_TRY(require_utf8_git_name(root, {"rev-parse", "--verify", target + "^{commit}"}));
  if (resolved != target_oid) return fail(std::string(kIncomingBranchMoved));

  const auto status =
      QV_TRY(run_workspace_git(root, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}));
  if (!status.empty()) return fail(std::string(kCommitOrStashFirst));
  // The status above does not list ignored files, so they are gathered separately; `--directory`
  // folds a wholly ignored folder into one entry ending in "/".
  const auto ignored = QV_TRY(split_nul_paths(QV_TRY(run_workspace_git(
      root, {"ls-files", "--others", "--ignored", "--exclude-standard", "--directory", "-z"}))));
  // Without rename detection, a moved file is listed as an addition under its new path, which is
  // the one that could hit an ignored file.
  const auto incoming = QV_TRY(split_nul_paths(
      QV_TRY(run_workspace_git(root, {"diff", "--name-only", "--no-renames", "--diff-filter=ACRT",
                                      "-z", "HEAD", resolved, "--"}))));
  if (auto collision = first_ignored_collision(incoming, ignored)) {
    return fail(ignored_collision_sentence(*collision));
  }

  // Git names what it merges by the argument it is given (the markers, the
  // prepared message), so it gets the user's name; what it took that name
  // to mean must still be the confirmed commit.
  const auto merged = QV_TRY(spawn_workspace_git(
      root, {"merge", "--no-commit", "--no-ff", "--no-overwrite-ignore", target}));
  auto after = QV_TRY(read_merge_state(workspace));
  if (after.operation == "merge" && after.incoming != resolved) {
    QV_TRY(run_workspace_git(root, {"merge", "--abort"}));
    return fail(std::string(kIncomingBranchMoved));
  }
  // Conflicts make git exit with an error yet leave a merge to resolve, so they count as a start.
  // Success without a merge in progress, as when already up to date, is returned too.
  if (merged.status.success() || after.operation == "merge") return after;
  return fail(text::to_valid_utf8(merged.standard_error));
}

}  // namespace quorvel::git
