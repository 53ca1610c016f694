/*
 * Tests bringing the work on a sandbox branch into the user's checkout, by staging it, committing
 * it, or putting it on a new branch. The fixture builds a real repository in which main stays at
 * the start commit while the sandbox branch is one commit ahead. Applying stages the work and
 * writes a receipt naming the snapshot; a later commit relies on that receipt, not on where the
 * sandbox branch points by then. The refusal tests check both the sentence returned and that the
 * checkout was left untouched.
 */
#include "sandbox/cloud/checkout/apply_snapshot.h"

#include <gtest/gtest.h>

#include <string>

#include "land_fixture.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox::cloud {
namespace {

namespace fs = std::filesystem;
using namespace quorvel::sandbox::testing;
using Action = CloudCommitAction;

constexpr std::string_view kBranch = "sandbox/abc";

// A project whose sandbox branch holds the task's work on top of its start.
class ApplySnapshot : public ::testing::Test {
 protected:
  // The order counts: the private home comes before the first git call, start_ is read before the
  // task's commit exists, and main is checked out again at the end because the tests apply onto
  // the current branch.
  void SetUp() override {
    use_private_user_home();
    init_repository(repo_, {{"a.txt", "one\ntwo\nthree\n"}, {"keep.txt", "keep\n"}});
    start_ = rev_parse(repo_, "HEAD");
    git_in(repo_, {"checkout", "-q", "-b", std::string(kBranch)});
    put_file(repo_ / "a.txt", "one\nTWO\nthree\n");
    // The explicit length keeps the leading zero byte, which would otherwise end the string and
    // leave the file empty.
    put_file(repo_ / "new/b.bin", std::string("\0\1\2", 3));
    task_commit("task work");
    git_in(repo_, {"checkout", "-q", "main"});
  }

  // Commits whatever the working tree holds to the branch that is checked out, so the same helper
  // serves for sandbox work and for local edits.
  void task_commit(const std::string& message) {
    git_in(repo_, {"add", "-A"});
    git_in(repo_, {"commit", "-q", "-m", message});
  }

  // A commit on the sandbox branch without touching the checkout.
  void advance_sandbox_branch(const std::string& path, const std::string& text) {
    // Built from plumbing commands: the text is stored as a blob, the branch's listing plus one
    // new line becomes a tree, and that tree becomes a commit on which the branch is then set. The
    // path must be a new top-level name, since mktree builds a single directory level.
    const std::string blob = chomp(git_with_input(repo_, {"hash-object", "-w", "--stdin"}, text));
    const std::string tree = chomp(git_with_input(repo_, {"mktree"},
                                                  git_in(repo_, {"ls-tree", std::string(kBranch)}) +
                                                      "100644 blob " + blob + "\t" + path + "\n"));
    const std::string commit =
        chomp(git_in(repo_, {"commit-tree", tree, "-p", std::string(kBranch), "-m", "newer"}));
    git_in(repo_, {"update-ref", "refs/heads/" + std::string(kBranch), commit});
  }

  CloudApplyRequest request(Action action, std::optional<std::string> message = std::nullopt,
                            std::optional<std::string> branch = std::nullopt) {
    CloudApplyRequest request;
    request.project = repo_.string();
    request.sandbox_branch = std::string(kBranch);
    request.start_revision = start_;
    request.action = action;
    request.message = std::move(message);
    request.branch = std::move(branch);
    return request;
  }

  // Gives an empty string when the call unexpectedly succeeds, after recording the failure, so the
  // caller's comparison fails as well instead of reading an error that is not there.
  std::string error_of(const CloudApplyRequest& request) {
    auto result = apply_cloud_snapshot(request);
    EXPECT_FALSE(result) << result->message;
    return result ? "" : result.error().text();
  }

  // Declared before repo_, whose initializer uses it; members are initialized in the order of
  // their declaration.
  quorvel::testing::TempDir dir_;
  fs::path repo_ = dir_.path() / "repo";
  std::string start_;
};

TEST_F(ApplySnapshot, AppliesThenCommitsTheSnapshotTheReceiptNamesEvenAfterANewerFetch) {
  auto applied = apply_cloud_snapshot(request(Action::kApply));
  ASSERT_TRUE(applied) << applied.error().chain();
  EXPECT_EQ(*applied,
            (CloudApplyResult{"Applied the task's work to main, staged for review.", "main"}));
  // M and A in the first column mean staged, with nothing left unstaged, while HEAD has not moved.
  EXPECT_EQ(git_in(repo_, {"status", "--porcelain"}), "M  a.txt\nA  new/b.bin\n");
  EXPECT_EQ(rev_parse(repo_, "HEAD"), start_);

  // Again: already staged, the same answer.
  auto again = apply_cloud_snapshot(request(Action::kApply));
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(again->message, applied->message);
  auto receipt = load_applied_receipt(repo_.string(), kBranch);
  // Two layers: the outer value says that reading worked, the inner one that a receipt exists.
  ASSERT_TRUE(receipt && *receipt);
  // The receipt's head is a tree, while host_head is the commit that the checkout stood on.
  EXPECT_EQ((*receipt)->head, rev_parse(repo_, std::string(kBranch) + "^{tree}"));
  EXPECT_EQ((*receipt)->host_head, start_);

  advance_sandbox_branch("c.txt", "newer\n");
  // The staged changes belong to the older snapshot, so applying the newer one over them is
  // refused.
  EXPECT_EQ(error_of(request(Action::kApply)), kUncommittedOtherSnapshot);

  auto committed = apply_cloud_snapshot(request(Action::kCommit, "Cloud work\n\nbody"));
  ASSERT_TRUE(committed) << committed.error().chain();
  EXPECT_EQ(committed->message, "Committed the task's work on main.");
  EXPECT_EQ(rev_parse(repo_, "HEAD^"), start_);
  // The commit holds the tree from the receipt, so c.txt, which only the newer snapshot has, is
  // absent from it.
  EXPECT_EQ(rev_parse(repo_, "HEAD^{tree}"), (*receipt)->target);
  EXPECT_EQ(rev_parse(repo_, "HEAD:c.txt"), "");
  EXPECT_EQ(git_in(repo_, {"status", "--porcelain"}), "");
}

// No receipt is none; a receipt that opens but cannot be read (a folder in
// its place) is the receipt's sentence with the system's error behind it;
// one that reads but is no receipt is the reader's message.
TEST_F(ApplySnapshot, AReceiptThatCannotBeReadSaysSo) {
  EXPECT_EQ(load_applied_receipt(repo_.string(), kBranch).value(), std::nullopt);
  const fs::path path = applied_receipt_path(repo_.string(), kBranch).value();
  // Makes a folder at the receipt's own path. Removing it later leaves its parent directories in
  // place for the damaged file.
  fs::create_directories(path);
  auto folder = load_applied_receipt(repo_.string(), kBranch);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), kCouldNotReadReceipt);
  EXPECT_EQ(folder.error().chain(),
            std::string(kCouldNotReadReceipt) + ": Is a directory (os error 21)");
  fs::remove(path);
  quorvel::testing::write_file(path, R"({"base":"a"})");
  auto damaged = load_applied_receipt(repo_.string(), kBranch);
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().text().find("missing field"), std::string::npos)
      << damaged.error().text();
}

TEST_F(ApplySnapshot, RefusesBeforeTouchingTheCheckout) {
  CloudApplyRequest no_start = request(Action::kApply);
  no_start.start_revision.reset();
  CloudApplyRequest no_branch = request(Action::kApply);
  no_branch.sandbox_branch = "sandbox/none";
  // The second case lacks both message and branch name and gets the message error, so the message
  // is checked first. Names are trimmed before they are judged, which is why " -x" is caught for
  // its dash.
  const struct {
    CloudApplyRequest request;
    std::string error;
  } cases[] = {
      {request(Action::kCommit, "  \n"), std::string(kCommitNeedsMessage)},
      {request(Action::kBranchCommit), std::string(kCommitNeedsMessage)},
      {no_start, std::string(kRefreshBeforeApplying)},
      {no_branch, std::string(kNoSnapshotFetched)},
      {request(Action::kBranch), std::string(kNameTheBranch)},
      {request(Action::kBranch, std::nullopt, " -x"), std::string(kBranchStartsWithDash)},
      {request(Action::kBranch, std::nullopt, "main"), "The branch main already exists."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.request), c.error);
  EXPECT_TRUE(error_of(request(Action::kBranch, std::nullopt, "a..b"))
                  .starts_with("That is not a branch name: "));

  // Pushing succeeds on a clean checkout and writes no receipt, which the next check confirms for
  // the refusals above as well.
  EXPECT_EQ(apply_cloud_snapshot(request(Action::kPush)),
            (CloudApplyResult{"Pushed main.", "main"}));
  EXPECT_FALSE(fs::exists(*applied_receipt_path(repo_.string(), kBranch)));
  const fs::path receipt = *applied_receipt_path(repo_.string(), kBranch);
  // The path is the same on repeated calls and differs between sandbox branches, so their receipts
  // do not overwrite each other.
  EXPECT_EQ(receipt, *applied_receipt_path(repo_.string(), kBranch));
  EXPECT_NE(receipt, *applied_receipt_path(repo_.string(), "sandbox/other"));
  EXPECT_EQ(receipt.parent_path().filename(), "cloud-applied");

  // An untracked file is enough to count as uncommitted work.
  put_file(repo_ / "untracked.txt", "mine\n");
  EXPECT_EQ(error_of(request(Action::kApply)), kUncommittedOtherSnapshot);
  fs::remove(repo_ / "untracked.txt");

  git_in(repo_, {"checkout", "-q", "--detach"});
  EXPECT_EQ(error_of(request(Action::kPush)), kCheckOutBranchForCloud);
  EXPECT_EQ(git_in(repo_, {"status", "--porcelain"}), "");
}

TEST_F(ApplySnapshot, AConflictWithLocalCommitsLeavesEverythingAsItWas) {
  // Line two is "two" at the start, "local" here and "TWO" in the snapshot, so a three-way merge
  // cannot settle it. The edit is committed, so the refusal comes from the merge and not from a
  // dirty checkout.
  put_file(repo_ / "a.txt", "one\nlocal\nthree\n");
  task_commit("local edit");
  const std::string head = rev_parse(repo_, "HEAD");
  auto result = apply_cloud_snapshot(request(Action::kApply));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), kSnapshotConflicts);
  EXPECT_EQ(rev_parse(repo_, "HEAD"), head);
  EXPECT_EQ(git_in(repo_, {"status", "--porcelain"}), "");
  EXPECT_EQ(quorvel::testing::read_file(repo_ / "a.txt"), "one\nlocal\nthree\n");
}

TEST_F(ApplySnapshot, ABranchCommitPutsTheWorkOnTheNewBranchOnly) {
  auto result = apply_cloud_snapshot(request(Action::kBranchCommit, "Cloud work", " feature "));
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(*result, (CloudApplyResult{"Committed the task's work on feature.", "feature"}));
  EXPECT_EQ(chomp(git_in(repo_, {"symbolic-ref", "--short", "HEAD"})), "feature");
  EXPECT_EQ(rev_parse(repo_, "main"), start_);
  EXPECT_EQ(rev_parse(repo_, "feature^"), start_);
  // The trees are equal because main gained no commits of its own; only the history differs.
  EXPECT_EQ(rev_parse(repo_, "feature^{tree}"), rev_parse(repo_, std::string(kBranch) + "^{tree}"));
  EXPECT_EQ(git_in(repo_, {"status", "--porcelain"}), "");
}

}  // namespace
}  // namespace quorvel::sandbox::cloud
