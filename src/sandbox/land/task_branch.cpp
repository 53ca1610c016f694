/*
 * Replays a fetched task branch onto the project's local start and moves the local branch to the
 * result. read_fetched_branch looks up the fetched tip, and find_local_start walks down from it to
 * the root commit, whose id leads to the local start. land_fetched_task_branch applies each
 * commit's changes to one index carried from commit to commit, and carry_task_branch_home moves
 * the branch once the replay is done. The preview takes the same reading path but creates no
 * commit and moves no branch.
 */
#include "sandbox/land/task_branch.h"

#include <fmt/format.h>

#include <cstring>
#include <set>
#include <tuple>

#include "base/text.h"
#include "sandbox/land/credential_names.h"
#include "sandbox/land/start_commit.h"
#include "sandbox/land/tree_paths.h"

namespace quorvel::sandbox {
namespace {

std::string branch_reference(std::string_view branch) {
  return "refs/heads/" + std::string(branch);
}

Result<Commit> commit_parent(const git_commit* commit) {
  git_commit* raw = nullptr;
  QV_TRY_VOID(check(git_commit_parent(&raw, commit, 0)));
  return Commit(raw);
}

Result<Tree> commit_tree(const git_commit* commit) {
  git_tree* raw = nullptr;
  QV_TRY_VOID(check(git_commit_tree(&raw, commit)));
  return Tree(raw);
}

// The kept paths of a tree: every entry that stays on this machine.
Result<PathCollisions> kept_paths(git_index* index) {
  PathCollisions kept;
  QV_TRY_VOID(for_each_entry(index, [&](const git_index_entry& entry) -> Result<void> {
    if (stays_home(entry.path)) kept.add(entry.path);
    return {};
  }));
  return kept;
}

bool head_is_on(git_repository* repository, const std::string& reference) {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repository, "HEAD") != 0) return false;
  Reference head(raw);
  // A detached HEAD holds a commit id rather than a branch name, so it does not count, even at the
  // branch's own commit.
  if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) return false;
  const char* target = git_reference_symbolic_target(head.get());
  return target != nullptr && reference == target;
}

bool checked_out_anywhere(git_repository* repository, const std::string& reference) {
  if (head_is_on(repository, reference)) return true;
  // git_worktree_list names the linked worktrees but not the main one, so from inside a linked
  // worktree the main repository's HEAD is read separately.
  if (git_repository_is_worktree(repository)) {
    git_repository* raw_main = nullptr;
    if (git_repository_open(&raw_main, git_repository_commondir(repository)) == 0) {
      Repository main(raw_main);
      if (head_is_on(main.get(), reference)) return true;
    }
  }
  git_strarray names{};
  if (git_worktree_list(&names, repository) != 0) return false;
  bool found = false;
  for (std::size_t i = 0; i < names.count && !found; ++i) {
    if (!text::is_valid_utf8(names.strings[i])) continue;
    git_worktree* raw_worktree = nullptr;
    if (git_worktree_lookup(&raw_worktree, repository, names.strings[i]) != 0) continue;
    Worktree worktree(raw_worktree);
    git_repository* raw_opened = nullptr;
    if (git_repository_open_from_worktree(&raw_opened, worktree.get()) != 0) continue;
    Repository opened(raw_opened);
    found = head_is_on(opened.get(), reference);
  }
  git_strarray_dispose(&names);
  return found;
}

// One replayed commit: `task`'s changes against `previous`, without what
// stays home, what runs into it and the attachments folder.
Result<void> apply_changes(git_repository* repository, git_index* working,
                           const PathCollisions& kept, const git_tree* previous,
                           const git_tree* task) {
  git_diff* raw = nullptr;
  QV_TRY_VOID(check(git_diff_tree_to_tree(&raw, repository, const_cast<git_tree*>(previous),
                                          const_cast<git_tree*>(task), nullptr)));
  Diff diff(raw);
  std::vector<std::string> removals;
  std::vector<std::tuple<std::string, std::uint32_t, git_oid>> additions;
  const std::size_t count = git_diff_num_deltas(diff.get());
  // No rename detection runs, so a rename arrives as a deletion and an addition, each filtered by
  // itself: renamed to a name that stays home, a file loses its old path and gains no new one.
  for (std::size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    const bool deleted = delta->status == GIT_DELTA_DELETED;
    const git_diff_file& side = deleted ? delta->old_file : delta->new_file;
    const std::string_view path = side.path;
    if (stays_home(path) || in_attachments_folder(path)) continue;
    if (deleted)
      removals.emplace_back(path);
    else if (!kept.collides(path))
      additions.emplace_back(std::string(path), side.mode, side.id);
  }
  // Removals go first. When a link replaces a file at the same path, the diff reports a deletion
  // and an addition, and the reverse order would remove what was just added. A path the index
  // lacks, such as one dropped earlier for a collision, is no error here.
  for (const auto& path : removals)
    QV_TRY_VOID(check(git_index_remove_bypath(working, path.c_str())));
  for (const auto& [path, mode, id] : additions) {
    const git_index_entry entry = bare_entry(path.c_str(), mode, id, 0);
    QV_TRY_VOID(check(git_index_add(working, &entry)));
  }
  return {};
}

// Author, committer, their dates and the message come from the task's commit, so replaying the
// same branch onto the same local start gives the same ids, and a repeated landing finds the
// branch already in place.
Result<git_oid> replay_commit(git_repository* repository, const git_commit* task,
                              const git_oid& tree, const git_commit* parent) {
  return create_commit(repository, git_commit_author(task), git_commit_committer(task),
                       text::to_valid_utf8(git_commit_message_raw(task)), tree, parent);
}

// The paths of `tip` that stay out of the project: those that run into the
// local start's kept paths, names that stay home (unless the start commit
// already held them) and, once, the attachments folder when the task
// changed anything in it.
Result<std::vector<std::string>> held_back_paths(const git_commit* root,
                                                 const git_commit* local_start,
                                                 const git_commit* tip) {
  auto root_index = QV_TRY(commit_index(root));
  std::set<std::string, std::less<>> root_kept;
  // Mode and content id are compared along with the path, so an attachment the start commit
  // already held unchanged is not reported.
  std::set<std::tuple<std::string, std::uint32_t, std::string>> root_attachments;
  QV_TRY_VOID(for_each_entry(root_index.get(), [&](const git_index_entry& entry) -> Result<void> {
    if (stays_home(entry.path)) root_kept.emplace(entry.path);
    if (in_attachments_folder(entry.path))
      root_attachments.emplace(entry.path, entry.mode, hex(entry.id));
    return {};
  }));
  auto local_index = QV_TRY(commit_index(local_start));
  const PathCollisions kept = QV_TRY(kept_paths(local_index.get()));
  auto tip_index = QV_TRY(commit_index(tip));
  std::vector<std::string> held_back;
  bool attachments_reported = false;
  // Going by the tip alone, a path that one commit added and a later one deleted is not reported.
  QV_TRY_VOID(for_each_entry(tip_index.get(), [&](const git_index_entry& entry) -> Result<void> {
    const std::string_view path = entry.path;
    if (in_attachments_folder(path)) {
      if (!attachments_reported &&
          !root_attachments.contains({std::string(path), entry.mode, hex(entry.id)})) {
        held_back.emplace_back(kAttachmentsFolder);
        attachments_reported = true;
      }
    } else if (!stays_home(path)) {
      if (kept.collides(path)) held_back.emplace_back(path);
    } else if (!root_kept.contains(path)) {
      held_back.push_back(text::to_valid_utf8(path));
    }
    return {};
  }));
  return held_back;
}

// Members are destroyed in reverse order, so the repository, declared first, outlives the commits
// that libgit2 ties to it.
struct FetchedBranch {
  Repository repository;
  Commit tip;
  std::optional<LocalStart> start;
};

// Opens the project and reads the fetched branch and its local start;
// nothing when the fetched reference cannot be looked up.
Result<std::optional<FetchedBranch>> read_fetched_branch(const std::filesystem::path& project,
                                                         std::string_view branch) {
  auto repository = QV_TRY(open_repository_exactly(project));
  const std::string name = std::string(kFetchedReferencePrefix) + std::string(branch);
  git_reference* raw_reference = nullptr;
  if (git_reference_lookup(&raw_reference, repository.get(), name.c_str()) != 0)
    return std::nullopt;
  Reference reference(raw_reference);
  git_object* peeled = nullptr;
  QV_TRY_VOID(check(git_reference_peel(&peeled, reference.get(), GIT_OBJECT_COMMIT)));
  Commit tip(reinterpret_cast<git_commit*>(peeled));
  auto start = QV_TRY(find_local_start(repository.get(), tip.get()));
  return FetchedBranch{std::move(repository), std::move(tip), std::move(start)};
}

// A branch with no local start comes home unchanged, as long as it shares
// any history with the project's HEAD.
Result<TaskBranchLanding> carry_unchanged(git_repository* repository, std::string_view branch,
                                          const git_commit* tip) {
  git_oid head{};
  git_oid base{};
  // git_merge_base fails when the two commits have no common ancestor, as with a branch grown from
  // a parentless start commit whose local-start reference is gone.
  if (git_reference_name_to_id(&head, repository, "HEAD") != 0 ||
      git_merge_base(&base, repository, &head, git_commit_id(tip)) != 0)
    return fail(std::string(kBranchNoLongerGrows));
  QV_TRY_VOID(carry_task_branch_home(repository, branch, *git_commit_id(tip)));
  return TaskBranchLanding{};
}

}  // namespace

std::string checked_out_refusal(std::string_view branch) {
  return fmt::format(
      "{} is checked out in this project, and bringing the task's work home would move it under "
      "the files there. Check out another branch, then try again.",
      branch);
}

bool in_attachments_folder(std::string_view path) {
  // The character after the prefix decides: for a folder "att", "att" and "att/a" match and
  // "attic" does not. Comparing the sizes first keeps the index within the path.
  return path.starts_with(kAttachmentsFolder) &&
         (path.size() == kAttachmentsFolder.size() || path[kAttachmentsFolder.size()] == '/');
}

Result<std::optional<LocalStart>> find_local_start(git_repository* repository,
                                                   const git_commit* tip) {
  std::vector<git_oid> chain;
  auto current = QV_TRY(lookup_commit(repository, *git_commit_id(tip)));
  while (git_commit_parentcount(current.get()) > 0) {
    // The chain is newest first and leaves out the root: root, A, B gives {B, A}. Exactly
    // kMaxReplayedCommits commits above the root still pass; with one more, the branch is treated
    // as having no local start.
    if (chain.size() == kMaxReplayedCommits) return std::nullopt;
    chain.push_back(*git_commit_id(current.get()));
    // Just the first parent is followed, so a merge is replayed as a single commit with everything
    // its other parents brought in.
    current = QV_TRY(commit_parent(current.get()));
  }
  Commit local =
      commit_of_reference(repository, local_start_reference(hex(*git_commit_id(current.get()))));
  if (!local) return std::nullopt;
  return LocalStart{std::move(chain), std::move(current), std::move(local)};
}

Result<std::optional<TaskBranchLanding>> land_fetched_task_branch(
    const std::filesystem::path& project, std::string_view branch) {
  auto fetched = QV_TRY(read_fetched_branch(project, branch));
  if (!fetched) return std::nullopt;
  git_repository* repository = fetched->repository.get();
  if (!fetched->start) return QV_TRY(carry_unchanged(repository, branch, fetched->tip.get()));

  const LocalStart& start = *fetched->start;
  // The index starts with the project's kept files, while `previous` starts at the task's root:
  // changes are measured in the task's history and applied to the local start.
  auto working = QV_TRY(commit_index(start.local_start.get()));
  // Worked out once, for apply_changes neither adds nor removes a path that stays home, so the set
  // holds for the whole replay.
  const PathCollisions kept = QV_TRY(kept_paths(working.get()));
  auto parent = QV_TRY(lookup_commit(repository, *git_commit_id(start.local_start.get())));
  auto previous = QV_TRY(commit_tree(start.root.get()));
  // The chain is newest first, so it is read backwards. When it is empty, the branch lands on the
  // local start itself.
  for (auto it = start.chain.rbegin(); it != start.chain.rend(); ++it) {
    auto task = QV_TRY(lookup_commit(repository, *it));
    auto task_tree = QV_TRY(commit_tree(task.get()));
    QV_TRY_VOID(apply_changes(repository, working.get(), kept, previous.get(), task_tree.get()));
    const git_oid tree = QV_TRY(write_tree(repository, working.get()));
    // A commit whose changes were all left out yields its parent's tree and is skipped: if A
    // touched attachments alone, B is replayed straight onto the local start.
    if (!git_oid_equal(&tree, git_commit_tree_id(parent.get()))) {
      const git_oid made = QV_TRY(replay_commit(repository, task.get(), tree, parent.get()));
      parent = QV_TRY(lookup_commit(repository, made));
    }
    // This moves on even past a skipped commit, so the next diff holds that commit's own changes
    // and no older ones.
    previous = std::move(task_tree);
  }
  QV_TRY_VOID(carry_task_branch_home(repository, branch, *git_commit_id(parent.get())));
  auto held_back =
      QV_TRY(held_back_paths(start.root.get(), start.local_start.get(), fetched->tip.get()));
  return TaskBranchLanding{std::move(held_back), hex(*git_commit_id(start.local_start.get()))};
}

Result<std::optional<TaskBranchLanding>> preview_held_back_paths(
    const std::filesystem::path& project, std::string_view branch) {
  auto fetched = QV_TRY(read_fetched_branch(project, branch));
  if (!fetched) return std::nullopt;
  // Shared history is not tested here, so landing the same branch may still fail where the preview
  // answers with an empty result.
  if (!fetched->start) return TaskBranchLanding{};
  const LocalStart& start = *fetched->start;
  auto held_back =
      QV_TRY(held_back_paths(start.root.get(), start.local_start.get(), fetched->tip.get()));
  return TaskBranchLanding{std::move(held_back), hex(*git_commit_id(start.local_start.get()))};
}

Result<void> carry_task_branch_home(git_repository* repository, std::string_view branch,
                                    const git_oid& id) {
  const std::string reference = branch_reference(branch);
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repository, reference.c_str()) == 0) {
    Reference existing(raw);
    const git_oid* target = git_reference_target(existing.get());
    // Compared before the checkout test, so a branch already at `id` succeeds even while it is
    // checked out.
    if (target != nullptr && git_oid_equal(target, &id)) return {};
  }
  // Asked also when the branch does not exist yet, as a HEAD may name a branch without commits.
  // Moving a checked-out branch would make its unchanged files look like uncommitted edits.
  if (checked_out_anywhere(repository, reference)) return fail(checked_out_refusal(branch));
  return point_reference(repository, reference, id, kCarriedHomeReflogMessage);
}

}  // namespace quorvel::sandbox
