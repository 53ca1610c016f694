/*
 * Carries the difference between two trees into the user's checkout as staged work, and on into a
 * commit for the actions that make one. apply_cloud_snapshot drives the steps: a pair of trees is
 * chosen, turned into an ApplyPlan inside a scratch directory, staged, noted in a receipt and
 * then, if asked, committed. The plan keeps the HEAD commit and branch read at the start, and
 * later steps compare the checkout with them again. The receipt feeds back into the choice of
 * trees on a later call, so applying and committing can be two calls.
 */
#include "sandbox/cloud/checkout/apply_snapshot.h"

#include <fmt/format.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/app_data_dir.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/state_file_read.h"
#include "base/text.h"
#include "git/git_workspace.h"
#include "git/queries.h"
#include "sandbox/cloud/checkout/checkout_git.h"
#include "sandbox/cloud/checkout/isolated_commit.h"
#include "sandbox/cloud/cloud_git.h"
#include "sandbox/cloud/review_revision.h"
#include "sandbox/store/atomic_write.h"
#include "sandbox/store/sandbox_summary.h"

namespace quorvel::sandbox::cloud {
namespace {

namespace fs = std::filesystem;

bool is_blank(const std::optional<std::string>& text) { return !text || text::trim(*text).empty(); }

// Takes full ids of 40 (SHA-1) or 64 (SHA-256) hex digits in either case, so names such as HEAD
// and shortened ids are turned down.
bool is_object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

struct SnapshotPair {
  std::string base;
  std::string head;
};

// A reviewed pair wins. Without one, an action other than kApply reuses the receipt while it still
// matches the checkout: if snapshot A was applied and B fetched afterwards, kCommit still gets A.
// Otherwise the latest fetched branch is used, which needs a start revision.
Result<SnapshotPair> choose_snapshot(const CloudApplyRequest& request) {
  if (request.reviewed_base && request.reviewed_head) {
    return SnapshotPair{*request.reviewed_base, *request.reviewed_head};
  }
  if (request.action != CloudCommitAction::kApply) {
    const auto receipt = QV_TRY(load_applied_receipt(request.project, request.sandbox_branch));
    if (receipt && QV_TRY(receipt_still_applied(request.project, *receipt))) {
      return SnapshotPair{receipt->base, receipt->head};
    }
  }
  if (!request.start_revision) return fail(std::string(kRefreshBeforeApplying));
  const SandboxBranchChanges latest = QV_TRY(
      sandbox_branch_changes(request.project, *request.start_revision, request.sandbox_branch));
  // An empty head is how sandbox_branch_changes reports that the sandbox branch does not exist.
  if (latest.changes.head.empty()) return fail(std::string(kNoSnapshotFetched));
  return SnapshotPair{latest.changes.base, latest.changes.head};
}

Result<fs::path> new_scratch_dir() {
  const fs::path dir = QV_TRY(app_data_dir()) / kScratchDirName / kCloudGitDirName / uuid_v7();
  std::error_code error;
  fs::create_directories(dir, error);
  if (!error) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) return fail(Error::from_errno(error.value()));
  return dir;
}

// The scratch directory of one apply, removed with everything in it (the
// private git directory holds a copy of the user's git configuration) when
// the apply ends, however it ends.
class ScratchDir {
 public:
  explicit ScratchDir(fs::path path) : path_(std::move(path)) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    // A failed removal is dropped here; the overload without an error code would throw from a
    // destructor.
    std::error_code error;
    fs::remove_all(path_, error);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Works on the scratch index alone; the user's index and files stay as they are. If HEAD has files
// a and b and the snapshot changes a, the target tree holds the changed a and HEAD's own b, so
// commits made since the task started are kept.
Result<ApplyPlan> make_plan(const CloudApplyRequest& request, const SnapshotPair& snapshot,
                            const fs::path& scratch_dir) {
  ApplyPlan plan;
  // The project may be a subdirectory, where "git apply" would skip paths outside it; later
  // commands therefore run from the top.
  plan.toplevel = QV_TRY(run_checkout_git_text(request.project, {"rev-parse", "--show-toplevel"}));
  const fs::path top = plan.toplevel;
  plan.head_commit = QV_TRY(checkout_head_commit(top));
  plan.branch_ref = QV_TRY(checkout_branch_ref(top));
  plan.base_tree = QV_TRY(require_revision_tree(top, snapshot.base));
  plan.head_tree = QV_TRY(require_revision_tree(top, snapshot.head));
  plan.scratch_dir = scratch_dir;
  plan.scratch_index = plan.scratch_dir / kScratchIndexName;
  QV_TRY(run_checkout_git(top, {"read-tree", plan.head_commit}, plan.scratch_index));
  const std::string patch = QV_TRY(binary_tree_diff(top, plan.base_tree, plan.head_tree));
  // "git apply" fails on empty input. With equal trees the scratch index stays at HEAD, and the
  // target is HEAD's own tree.
  if (!patch.empty()) {
    auto applied = run_checkout_git(top, {"apply", "--cached", "--3way", "--whitespace=nowarn"},
                                    plan.scratch_index, patch);
    if (!applied) return fail(Error::with_cause(std::string(kSnapshotConflicts), applied.error()));
  }
  plan.target_tree = QV_TRY(run_checkout_git_text(top, {"write-tree"}, plan.scratch_index));
  // Taken from HEAD rather than from the snapshot's base, since this patch has to fit the user's
  // index, which stage requires to equal HEAD.
  plan.combined_patch = QV_TRY(binary_tree_diff(top, plan.head_commit, plan.target_tree));
  return plan;
}

// The branch to create, checked; nothing for actions that create none.
Result<std::optional<std::string>> branch_to_create(const CloudApplyRequest& request) {
  if (!action_creates_branch(request.action)) return std::optional<std::string>();
  if (is_blank(request.branch)) return fail(std::string(kNameTheBranch));
  std::string name(text::trim(*request.branch));
  if (name.starts_with('-')) return fail(std::string(kBranchStartsWithDash));
  QV_TRY(run_git_labeled(request.project, {"check-ref-format", "--branch", name}, kNotABranchName));
  // Checked ahead of staging; "checkout -b" would refuse an existing name too, but only after the
  // index and files had changed.
  if (QV_TRY(local_branch_exists(request.project, name))) {
    return fail(fmt::format("The branch {} already exists.", name));
  }
  return std::optional<std::string>(std::move(name));
}

// An index that already holds the target is left alone, which makes a commit after an apply, or a
// repeated apply, pass through. Otherwise the index must equal HEAD, because the patch was made
// against it.
Result<void> stage(const ApplyPlan& plan) {
  if (QV_TRY(index_holds_target(plan))) return ok();
  if (!QV_TRY(index_matches_tree(plan.toplevel, plan.head_commit))) {
    return fail(std::string(kStagedOtherSnapshot));
  }
  if (plan.combined_patch.empty()) return ok();
  // "--index" changes index and files together and wants them to agree on the paths it touches.
  // One mismatch, such as an untracked file where the patch creates one, makes git refuse the
  // whole patch.
  auto applied = run_checkout_git(plan.toplevel, {"apply", "--index", "--whitespace=nowarn"},
                                  std::nullopt, plan.combined_patch);
  if (!applied) return fail(Error::with_cause(std::string(kLocalFileInTheWay), applied.error()));
  return ok();
}

std::string result_message(CloudCommitAction action, std::string_view branch) {
  if (action == CloudCommitAction::kApply) {
    return fmt::format("Applied the task's work to {}, staged for review.", branch);
  }
  if (action == CloudCommitAction::kBranch) {
    return fmt::format("Created {} and staged the task's work on it.", branch);
  }
  return fmt::format("Committed the task's work on {}.", branch);
}

}  // namespace

bool action_needs_message(CloudCommitAction action) { return action_commits(action); }

bool action_creates_branch(CloudCommitAction action) {
  return action == CloudCommitAction::kBranch || action == CloudCommitAction::kBranchCommit ||
         action == CloudCommitAction::kBranchCommitPush || action == CloudCommitAction::kCommitPr;
}

// Written as a list of exceptions: a new action counts as committing, and so needs a message,
// until it is named here.
bool action_commits(CloudCommitAction action) {
  return action != CloudCommitAction::kApply && action != CloudCommitAction::kPush &&
         action != CloudCommitAction::kBranch;
}

Result<fs::path> applied_receipt_path(std::string_view project, std::string_view sandbox_branch) {
  // The NUL keeps pairs apart: without it "/ab" with "c" and "/a" with "bc" would share one key.
  // Neither a path nor a ref name can contain it.
  std::string key(project);
  key.push_back('\0');
  key.append(sandbox_branch);
  return QV_TRY(app_data_dir()) / kCloudAppliedDirName / (hash::sha256_hex(key) + ".json");
}

Result<std::optional<Receipt>> load_applied_receipt(std::string_view project,
                                                    std::string_view sandbox_branch) {
  const fs::path path = QV_TRY(applied_receipt_path(project, sandbox_branch));
  // Any failure to open or read, a folder in its place included, is the
  // receipt's own sentence with the system's error behind it.
  auto content = read_state_file_bytes(path);
  if (!content) return fail(Error::with_cause(std::string(kCouldNotReadReceipt), content.error()));
  if (!*content) return std::optional<Receipt>();
  return std::optional<Receipt>(QV_TRY(json::read<Receipt>(**content)));
}

// A malformed id answers false instead of failing, so choose_snapshot moves on to the fetched
// branch. A new commit or one more staged file also gives false; unstaged edits are not looked at.
Result<bool> receipt_still_applied(const fs::path& project, const Receipt& receipt) {
  // The file is ours, but only an object id is ever handed to git from it.
  if (!is_object_id(receipt.host_head) || !is_object_id(receipt.target)) return false;
  if (QV_TRY(checkout_head_commit(project)) != receipt.host_head) return false;
  return index_matches_tree(project, receipt.target);
}

SandboxBranchChanges empty_sandbox_branch_changes(std::string_view project) {
  SandboxBranchChanges empty;
  empty.project = std::string(project);
  empty.changes.top = std::string(project);
  return empty;
}

Result<SandboxBranchChanges> sandbox_branch_changes(std::string_view project,
                                                    std::string_view start_revision,
                                                    std::string_view sandbox_branch) {
  // A missing sandbox branch is an ordinary empty answer, while a missing start tree below is a
  // failure, as there is then nothing to compare with.
  const auto head = QV_TRY(revision_tree(project, "refs/heads/" + std::string(sandbox_branch)));
  if (!head) return empty_sandbox_branch_changes(project);
  const auto base = QV_TRY(revision_tree(project, start_revision));
  if (!base) return fail(std::string(kStartSnapshotGone));
  SandboxBranchChanges changes;
  changes.project = std::string(project);
  changes.changes = QV_TRY(git::collect_changes_since(project, *base, *head));
  return changes;
}

Result<CloudApplyResult> apply_cloud_snapshot(const CloudApplyRequest& request) {
  const fs::path project = request.project;
  QV_TRY_VOID(git::ensure_no_git_operation(project));
  if (action_needs_message(request.action) && is_blank(request.message)) {
    return fail(std::string(kCommitNeedsMessage));
  }
  auto current_branch = git::git_current_branch(project);
  if (!current_branch || !*current_branch) return fail(std::string(kCheckOutBranchForCloud));
  std::string current = **current_branch;
  if (request.action == CloudCommitAction::kPush) {
    return CloudApplyResult{fmt::format("Pushed {}.", current), current};
  }

  const SnapshotPair snapshot = QV_TRY(choose_snapshot(request));
  // Must stay a named local until the end: the plan's scratch index, and later the private git
  // directory, live inside it.
  const ScratchDir scratch(QV_TRY(new_scratch_dir()));
  ApplyPlan plan = QV_TRY(make_plan(request, snapshot, scratch.path()));
  // Once the target is staged, status is normally not empty, so demanding a clean project then
  // would block committing an earlier apply. By default the status also lists untracked files, so
  // these count as uncommitted work too.
  if (!QV_TRY(index_holds_target(plan))) {
    const std::string status = QV_TRY(run_git_labeled(
        project, {"--no-optional-locks", "status", "--porcelain"}, kReadingProjectState));
    if (!text::trim(status).empty()) return fail(std::string(kUncommittedOtherSnapshot));
  }
  const std::optional<std::string> new_branch = QV_TRY(branch_to_create(request));
  QV_TRY_VOID(ensure_checkout_unchanged(plan));
  QV_TRY_VOID(stage(plan));

  if (new_branch) {
    QV_TRY_VOID(ensure_checkout_unchanged(plan));
    // The new branch starts at the commit HEAD already names, so the staged work carries over. The
    // plan's branch_ref has to follow at once, or the next check would report a changed branch.
    QV_TRY(run_checkout_git(
        plan.toplevel, {"checkout", "--no-overwrite-ignore", "-b", *new_branch, plan.head_commit}));
    plan.branch_ref = "refs/heads/" + *new_branch;
    QV_TRY_VOID(ensure_checkout_unchanged(plan));
    current = *new_branch;
  }

  const Receipt receipt{plan.base_tree, plan.head_tree, plan.head_commit, plan.target_tree};
  const fs::path receipt_path =
      QV_TRY(applied_receipt_path(request.project, request.sandbox_branch));
  // Written before the commit, so that if the commit fails a later kCommit finds this snapshot
  // again and skips staging. After a successful commit HEAD has moved, and the receipt stops
  // matching by itself.
  QV_TRY_VOID(write_file_atomically(receipt_path, json::write(receipt)));

  if (action_commits(request.action)) {
    // The message has a value here: action_needs_message answers the same as action_commits, and a
    // blank one was refused at the start.
    QV_TRY_VOID(commit_in_private_git_dir(plan, *request.message));
  }
  return CloudApplyResult{result_message(request.action, current), current};
}

}  // namespace quorvel::sandbox::cloud
