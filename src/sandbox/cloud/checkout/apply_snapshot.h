// Applying a cloud task's work to the user's checkout. The snapshot (the
// change between the task's start tree and its fetched sandbox branch, or a
// pair the user reviewed) is first replayed onto the checkout's HEAD in a
// scratch index, so a conflict is found before anything the user owns is
// touched; the result is then staged into the user's index and working tree
// with one patch, optionally on a new branch, recorded in a receipt, and for
// the committing actions committed through a private git directory. The
// receipt lets a later commit use exactly the snapshot the user applied,
// even after a newer one was fetched.
//
// Threads: any thread; blocks on git and the file system (call from a
// worker). The callers hold the application's git mutation lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_codec.h"
#include "base/json_record.h"
#include "base/result.h"
#include "git/changes_since.h"

namespace quorvel::sandbox::cloud {

inline constexpr std::string_view kCloudAppliedDirName = "cloud-applied";
inline constexpr std::string_view kScratchDirName = "scratch";
inline constexpr std::string_view kCloudGitDirName = "cloud-git";
inline constexpr std::string_view kScratchIndexName = "index";

inline constexpr std::string_view kCommitNeedsMessage = "A commit needs a message.";
inline constexpr std::string_view kCheckOutBranchForCloud =
    "Check out a branch before using the cloud Git controls";
inline constexpr std::string_view kRefreshBeforeApplying =
    "Refresh this cloud task before applying or committing its changes";
inline constexpr std::string_view kNoSnapshotFetched =
    "No cloud snapshot has been fetched yet. Start the sandbox and choose Refresh changes.";
inline constexpr std::string_view kStartSnapshotGone =
    "The cloud task's start snapshot is no longer available in this project";
inline constexpr std::string_view kSnapshotConflicts =
    "The reviewed cloud changes conflict with this checkout. No project files or staged changes "
    "were changed";
inline constexpr std::string_view kUncommittedOtherSnapshot =
    "The project has uncommitted work from another snapshot. Commit that work before applying "
    "newer cloud changes.";
inline constexpr std::string_view kNameTheBranch = "Name the branch to create.";
inline constexpr std::string_view kBranchStartsWithDash = "A branch name cannot start with a dash.";
inline constexpr std::string_view kNotABranchName = "That is not a branch name";
inline constexpr std::string_view kLocalFileInTheWay =
    "The project changed or a local file would be overwritten. No cloud changes were applied";
inline constexpr std::string_view kStagedOtherSnapshot =
    "There is staged work from another snapshot. Commit that work before applying these cloud "
    "changes.";
inline constexpr std::string_view kCouldNotReadReceipt =
    "Could not read the applied cloud snapshot";
inline constexpr std::string_view kReadingProjectState = "Reading the project's state";

enum class CloudCommitAction : std::uint8_t {
  kApply,
  kCommit,
  kCommitPush,
  kPush,
  kBranch,
  kBranchCommit,
  kBranchCommitPush,
  kCommitPr,
};

constexpr auto json_schema(json::For<CloudCommitAction>) {
  return json::string_enum<CloudCommitAction>(
      "CloudCommitAction", {{CloudCommitAction::kApply, "apply"},
                            {CloudCommitAction::kCommit, "commit"},
                            {CloudCommitAction::kCommitPush, "commit-push"},
                            {CloudCommitAction::kPush, "push"},
                            {CloudCommitAction::kBranch, "branch"},
                            {CloudCommitAction::kBranchCommit, "branch-commit"},
                            {CloudCommitAction::kBranchCommitPush, "branch-commit-push"},
                            {CloudCommitAction::kCommitPr, "commit-pr"}});
}

bool action_needs_message(CloudCommitAction action);
bool action_creates_branch(CloudCommitAction action);
bool action_commits(CloudCommitAction action);

struct CloudApplyRequest {
  std::string project;
  std::string sandbox_branch;  // without "refs/heads/"
  std::optional<std::string> start_revision;
  CloudCommitAction action = CloudCommitAction::kApply;
  std::optional<std::string> message;
  std::optional<std::string> branch;
  // The reviewed pair of trees: both or neither.
  std::optional<std::string> reviewed_base;
  std::optional<std::string> reviewed_head;
  std::optional<std::string> pr_body;
};

struct CloudApplyResult {
  std::string message;
  std::string branch;
  bool operator==(const CloudApplyResult&) const = default;
};

// The last snapshot applied for one project and sandbox branch.
struct Receipt {
  std::string base;
  std::string head;
  std::string host_head;
  std::string target;
  bool operator==(const Receipt&) const = default;
};

constexpr auto json_schema(json::For<Receipt>) {
  return json::record<Receipt>("Receipt", json::required("base", &Receipt::base),
                               json::required("head", &Receipt::head),
                               json::required("host_head", &Receipt::host_head),
                               json::required("target", &Receipt::target))
      .without_array_form();
}

struct SandboxBranchChanges {
  std::string project;
  git::ChangeSet changes;
  bool applied = false;
};

// "<app data>/cloud-applied/{sha256 of project, NUL, sandbox branch}.json".
Result<std::filesystem::path> applied_receipt_path(std::string_view project,
                                                   std::string_view sandbox_branch);
// Nothing when there is no receipt.
Result<std::optional<Receipt>> load_applied_receipt(std::string_view project,
                                                    std::string_view sandbox_branch);
// HEAD is still its host head and the index still holds its target.
Result<bool> receipt_still_applied(const std::filesystem::path& project, const Receipt& receipt);

SandboxBranchChanges empty_sandbox_branch_changes(std::string_view project);
Result<SandboxBranchChanges> sandbox_branch_changes(std::string_view project,
                                                    std::string_view start_revision,
                                                    std::string_view sandbox_branch);

Result<CloudApplyResult> apply_cloud_snapshot(const CloudApplyRequest& request);

}  // namespace quorvel::sandbox::cloud
