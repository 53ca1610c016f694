/*
 * Tests the layer that runs git for the checkout code. The first group drives the process runner
 * with shell scripts, covering its time limit, its handling of large pipes, and what counts as a
 * failure. The second uses a real repository for the queries, the diff between trees, and the
 * check that a checkout is still where a plan recorded it. Where a function has its own sentence
 * for a failure, git's message stays behind it as the cause.
 */
#include "sandbox/cloud/checkout/checkout_git.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "land_fixture.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox::cloud {
namespace {

namespace fs = std::filesystem;
using namespace quorvel::sandbox::testing;
using namespace std::chrono_literals;

process::Command shell(const std::string& script) {
  process::Command command("/bin/sh");
  command.args({"-c", script});
  return command;
}

// Whether `pid` has left the process table (a zombie counts as gone).
bool process_gone(const std::string& pid) {
  // A process without a stat file is gone. An empty read, as when it vanishes in between, counts
  // as still there, and the caller polls again.
  std::ifstream stat("/proc/" + pid + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself contain one, so the last ") " is taken.
  // In "123 (sleep) Z 1" it is at 10, and the state letter at 12.
  const auto state = line.rfind(") ");
  return state != std::string::npos && line[state + 2] == 'Z';
}

TEST(GitIsolatedRun, KillsTheWholeGroupAtItsLimit) {
  quorvel::testing::TempDir dir;
  // The script records the pid of its background sleep, not of the shell. Stopping just the shell
  // would leave that sleep running for 30 seconds.
  const fs::path pid_file = dir.path() / "pid";
  auto run = run_git_isolated(shell("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"),
                              std::nullopt, 300ms);
  ASSERT_FALSE(run);
  // The sentence is fixed, so it says two minutes even under the 300 ms limit used here.
  EXPECT_EQ(run.error().text(), "Git did not finish within two minutes");
  const std::string pid = chomp(quorvel::testing::read_file(pid_file));
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(quorvel::testing::wait_until([&] { return process_gone(pid); }, 5s));
}

TEST(GitIsolatedRun, MovesLargeInputAndOutputAtOnceAndReportsUnreadInput) {
  // 4 MiB is more than a pipe holds by default. Since cat writes while it reads, a runner that
  // sent the whole input before reading any output would block forever.
  const std::string big(4 << 20, 'x');
  auto echoed = run_git_isolated(shell("cat"), big);
  ASSERT_TRUE(echoed) << echoed.error().chain();
  EXPECT_EQ(echoed->standard_output.size(), big.size());

  // A clean exit that left its input unread is a failure; a failed one is
  // git's own failure to report.
  auto unread = run_git_isolated(shell("exec 0<&-; sleep 0.2; exit 0"), big);
  ASSERT_FALSE(unread);
  EXPECT_NE(unread.error().text().find("Broken pipe"), std::string::npos) << unread.error().text();
  auto failed = run_git_isolated(shell("exec 0<&-; sleep 0.2; echo no >&2; exit 3"), big);
  ASSERT_TRUE(failed) << failed.error().chain();
  EXPECT_EQ(failed->status.code, 3);

  auto missing = run_git_isolated(process::Command("/nonexistent/git"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Git could not start");
}

class CheckoutGit : public ::testing::Test {
 protected:
  void SetUp() override {
    use_private_user_home();
    init_repository(repo_, {{"a.txt", "one\n"}, {"b.bin", std::string("\0\1\2", 3)}});
  }
  // Records the commit at the time of the call, so a plan made before a change describes the older
  // state.
  ApplyPlan plan() {
    ApplyPlan plan;
    plan.toplevel = repo_.string();
    plan.head_commit = rev_parse(repo_, "HEAD");
    plan.branch_ref = "refs/heads/main";
    return plan;
  }
  quorvel::testing::TempDir dir_;
  fs::path repo_ = dir_.path() / "repo";
};

TEST_F(CheckoutGit, QueriesNameTheirSentenceWithGitsMessageBehind) {
  EXPECT_EQ(checkout_head_commit(repo_), rev_parse(repo_, "HEAD"));
  EXPECT_EQ(checkout_branch_ref(repo_), "refs/heads/main");
  EXPECT_EQ(require_revision_tree(repo_, "HEAD"), rev_parse(repo_, "HEAD^{tree}"));

  auto bad = run_checkout_git(repo_, {"rev-parse", "--verify", "nothing"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "fatal: Needed a single revision");
  // Taken as a revision, so git does not print its usage.
  auto dash = require_revision_tree(repo_, "-h");
  ASSERT_FALSE(dash);
  EXPECT_EQ(dash.error().text(), "fatal: Needed a single revision");

  // A repository without commits has a HEAD that names a branch with nothing on it yet.
  const fs::path empty = dir_.path() / "empty";
  git_in(dir_.path(), {"init", "-q", "-b", "main", empty.string()});
  auto first = checkout_head_commit(empty);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), kNeedsFirstCommit);
  ASSERT_NE(first.error().cause(), nullptr);
  EXPECT_FALSE(first.error().cause()->text().empty());

  git_in(repo_, {"checkout", "-q", "--detach"});
  auto detached = checkout_branch_ref(repo_);
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().text(), kCheckOutABranch);
}

TEST_F(CheckoutGit, BinaryDiffRebuildsTheSecondTreeAndIsEmptyBetweenEqualTrees) {
  const std::string first = rev_parse(repo_, "HEAD^{tree}");
  EXPECT_EQ(binary_tree_diff(repo_, first, first), "");
  // The change set covers a binary edit, a new file under a path with a space, and a deletion.
  put_file(repo_ / "b.bin", std::string("\0\3\xff", 3));
  put_file(repo_ / "new dir/c.txt", "two\n");
  fs::remove(repo_ / "a.txt");
  git_in(repo_, {"add", "-A"});
  git_in(repo_, {"commit", "-q", "-m", "second"});
  const std::string second = rev_parse(repo_, "HEAD^{tree}");

  auto patch = binary_tree_diff(repo_, first, second);
  ASSERT_TRUE(patch) << patch.error().chain();
  // The patch is applied in a separate index, loaded with the first tree, so the repository's own
  // index stays as it is. A tree's id is derived from its content, so an equal id from write-tree
  // means that the patch rebuilt the second tree exactly.
  const fs::path index = dir_.path() / "scratch-index";
  ASSERT_TRUE(run_checkout_git(repo_, {"read-tree", first}, index));
  auto applied = run_checkout_git(repo_, {"apply", "--cached"}, index, *patch);
  ASSERT_TRUE(applied) << applied.error().chain();
  EXPECT_EQ(run_checkout_git_text(repo_, {"write-tree"}, index), second);
}

TEST_F(CheckoutGit, IndexChecksAndTheUnchangedCheckout) {
  const std::string head_tree = rev_parse(repo_, "HEAD^{tree}");
  EXPECT_EQ(index_matches_tree(repo_, head_tree), true);
  put_file(repo_ / "a.txt", "changed\n");
  EXPECT_EQ(index_matches_tree(repo_, head_tree), true);  // unstaged only
  git_in(repo_, {"add", "a.txt"});
  EXPECT_EQ(index_matches_tree(repo_, head_tree), false);
  fs::create_directories(dir_.path() / "plain");
  // Outside a repository the comparison cannot be made, and that must come back as an error, not
  // as "does not match".
  auto outside = index_matches_tree(dir_.path() / "plain", head_tree);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().text().starts_with("Could not read staged changes: "))
      << outside.error().text();

  ApplyPlan before = plan();
  EXPECT_TRUE(ensure_checkout_unchanged(before));
  // Commits the change staged above: the branch stays the same but its commit moves, which is
  // enough to refuse.
  git_in(repo_, {"commit", "-q", "-m", "moved"});
  auto moved = ensure_checkout_unchanged(before);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), kBranchChanged);

  // A fresh plan is needed so that only the branch differs: "other" starts at the same commit.
  ApplyPlan now = plan();
  git_in(repo_, {"checkout", "-q", "-b", "other"});
  auto switched = ensure_checkout_unchanged(now);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().text(), kBranchChanged);
}

}  // namespace
}  // namespace quorvel::sandbox::cloud
