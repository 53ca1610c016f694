/*
 * Reads a checkout's branch state with several git runs at once, turns it into JSON, and switches
 * branches on top of that listing. A switch takes the repository's hold, runs the operation guard,
 * validates the target against a fresh list, stashes if asked, and only then checks out. The stash
 * id is read before and after stashing so that a failed checkout can name exactly the entry this
 * switch made.
 */
#include "git/branches.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "git/background.h"
#include "git/runner.h"

namespace quorvel::git {
namespace fs = std::filesystem;
nlohmann::ordered_json to_json(const BranchList& list) {
  nlohmann::ordered_json json;
  json["current"] = list.current ? nlohmann::ordered_json(*list.current) : nullptr;
  json["branches"] = list.branches;
  json["defaultBase"] = list.default_base ? nlohmann::ordered_json(*list.default_base) : nullptr;
  json["dirty"] = list.dirty;
  if (list.checkouts) {
    auto& checkouts = json["checkouts"] = nlohmann::ordered_json::array();
    for (const auto& entry : *list.checkouts) {
      checkouts.push_back(
          {{"branch", entry.branch}, {"path", entry.path}, {"exists", entry.exists}});
    }
  } else {
    json["checkouts"] = nullptr;
  }
  return json;
}

std::string switch_message(std::string_view branch) {
  return fmt::format("quorvel: switching to {}", branch);
}

Result<BranchList> list_branches_with_worktrees(const fs::path& dir) {
  // The tasks borrow `dir` by reference, so their futures must not outlive this call.
  auto refs = in_background([&] {
    return run_git(dir,
                   {"for-each-ref", "--format=%(refname:short)%00%(worktreepath)", "refs/heads"});
  });
  auto head = in_background([&] { return run_git(dir, {"rev-parse", "--abbrev-ref", "HEAD"}); });
  auto status = in_background([&] { return run_git(dir, {"status", "--porcelain"}); });
  auto base = in_background([&] { return default_base_branch(dir); });
  const auto refs_run = refs.get();
  const auto head_run = head.get();
  const auto status_run = status.get();
  auto base_run = base.get();
  // Errors are looked at only after all four results are in, so an early return leaves no run
  // behind.
  const auto refs_text = QV_TRY(refs_run);
  const auto head_text = QV_TRY(head_run);
  const auto status_text = QV_TRY(status_run);
  auto base_name = QV_TRY(std::move(base_run));

  BranchList list;
  // Without a branch listing the other answers are dropped too, even if HEAD was read.
  if (!refs_text) return list;
  if (head_text) {
    auto name = std::string(text::trim(*head_text));
    // On a detached HEAD git prints the word "HEAD" itself, which is no branch, so `current` stays
    // empty.
    if (!name.empty() && name != "HEAD") list.current = std::move(name);
  }
  if (status_text) list.dirty = count_nonblank_lines(*status_text);
  list.branches = local_branch_names(*refs_text);
  auto elsewhere = branches_checked_out_elsewhere(*refs_text, list.current);
  // Set only when there are entries, which keeps the rule that a present `checkouts` is never
  // empty.
  if (!elsewhere.empty()) list.checkouts = std::move(elsewhere);
  list.default_base = std::move(base_name);
  return list;
}

Result<std::optional<std::string>> read_stash_id(const fs::path& dir) {
  // With `-q --verify` a missing stash ref is a quiet failing exit, which arrives here as an empty
  // optional and not as an error.
  const auto out = QV_TRY(run_git(dir, {"rev-parse", "-q", "--verify", "refs/stash"}));
  if (!out) return std::nullopt;
  auto id = std::string(text::trim(*out));
  if (id.empty()) return std::nullopt;
  return id;
}

Result<void> switch_branch(const BranchGuards& guards, const fs::path& dir,
                           const std::string& branch, bool stash) {
  const auto held = hold_repository_of(guards.change_lock, dir);
  if (guards.ensure_no_git_operation) QV_TRY_VOID(guards.ensure_no_git_operation(dir));

  const auto list = QV_TRY(list_branches_with_worktrees(dir));
  if (std::ranges::find(list.branches, branch) == list.branches.end()) {
    return fail(fmt::format("no such branch: {}", branch));
  }
  // Already on the branch: this returns before the stash step, so changes stay in place even when
  // `stash` is true.
  if (list.current == branch) return {};
  if (list.checkouts) {
    for (const auto& entry : *list.checkouts) {
      if (entry.branch != branch) continue;
      // Both cases refuse, but the remedy differs: a live worktree can be used as it is, while a
      // stale registration must be pruned first.
      if (entry.exists) {
        return fail(fmt::format(
            "{} is already checked out at {}, so a task on it starts there — pick it in the branch "
            "list to run in that worktree",
            branch, entry.path));
      }
      return fail(fmt::format(
          "{} is registered to a worktree at {} whose directory is gone; prune the stale "
          "registration with `git worktree prune` and try again",
          branch, entry.path));
    }
  }

  const auto message = switch_message(branch);
  std::optional<std::string> stashed;
  if (stash) {
    const auto before = QV_TRY(read_stash_id(dir));
    QV_TRY_VOID(run_git_checked(dir, {"stash", "push", "--include-untracked", "-m", message}));
    auto after = QV_TRY(read_stash_id(dir));
    // `git stash push` also succeeds when there is nothing to save. The id is then the same before
    // and after, and an older stash must not be reported as this switch's own.
    if (after && after != before) stashed = std::move(after);
  }

  // The separator keeps a branch named like a tracked file a branch.
  auto checked_out = run_git_checked(dir, {"checkout", branch, "--"});
  if (checked_out || !stashed) return checked_out;
  // The text shows twelve characters of the id for reading, but the restore command carries the
  // full id, which keeps naming this stash even if later ones are pushed on top.
  return fail(fmt::format(
      "{}\nYour uncommitted changes were stashed before the switch and are still there as {} "
      "(\"{}\"). Restore them with `git stash apply {}`.",
      checked_out.error().text(), stashed->substr(0, 12), message, *stashed));
}

}  // namespace quorvel::git
