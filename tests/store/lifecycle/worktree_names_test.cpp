#include "store/worktree_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../store_fixture.h"
#include "store/session_index_updates.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;
using testing_support::make_row;

// Four of the ten refs survive, in input order. The prefix has to follow "refs/heads/" or a
// remote's name, so "refs/remotes/worktree-no-remote" is dropped, as is "refs/heads/worktree-",
// which leaves no name. Carriage returns and surrounding spaces are trimmed, and the last ref
// counts without a line feed.
TEST(WorktreeNamesFromRefsTest, KeepsOnlyWorktreeBranchesOfHeadsAndRemotes) {
  auto names = worktree_names_from_refs(
      "refs/heads/worktree-amber-azure-atlas\n"
      "refs/heads/main\n"
      "refs/remotes/origin/worktree-calm-jade-kite\r\n"
      "  refs/remotes/upstream/worktree-x  \n"
      "refs/remotes/origin/HEAD\n"
      "refs/heads/worktree-\n"
      "refs/remotes/worktree-no-remote\n"
      "refs/tags/worktree-tagged\n"
      "refs/heads/worktrees-not\n"
      "refs/heads/worktree-last");
  EXPECT_EQ(names, (std::vector<std::string>{"amber-azure-atlas", "calm-jade-kite", "x", "last"}));
}

TEST(WorktreeNameWordsTest, ListsHold32DistinctWordsAndIndexesUseFiveBits) {
  for (const auto* list : {&kWorktreeAdjectives, &kWorktreeColours, &kWorktreeLandmarks}) {
    std::vector<std::string_view> sorted(list->begin(), list->end());
    // std::unique only finds equal neighbours, so the words must be sorted before it can prove
    // them distinct.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  }
  EXPECT_EQ(worktree_name_from_indexes(0, 0, 0), "amber-azure-atlas");
  EXPECT_EQ(worktree_name_from_indexes(31, 31, 31), "merry-peach-lagoon");
  // Only the low five bits pick a word: 0xE1 is 225, and 225 mod 32 is 1 (brisk); 0x20 wraps to 0
  // (azure); 0x42 is 66, which gives 2 (cedar).
  EXPECT_EQ(worktree_name_from_indexes(0xE1, 0x20, 0x42), "brisk-azure-cedar");
}

// The managed folder is "managed/<project name>" in the test's folder; git
// output, branches and draws are scripted.
class AllocateWorktreeNameTest : public testing_support::StoreTest {
 protected:
  // Only "mine" belongs to "/p/one", the project allocate() asks for, so calm-jade-kite is taken
  // there while eager-gold-ember stays free.
  void SetUp() override {
    auto mine = make_row("mine");
    mine.project_path = "/p/one";
    mine.worktree_name = "calm-jade-kite";
    auto theirs = make_row("theirs");
    theirs.project_path = "/p/two";
    theirs.worktree_name = "eager-gold-ember";
    ASSERT_TRUE(insert_session_item(*store_, mine));
    ASSERT_TRUE(insert_session_item(*store_, theirs));
  }

  fs::path managed_root() const { return temp_.path() / "managed"; }
  // The lambdas capture the fixture and read its members when called, so a test may change them
  // between two allocations.
  WorktreeNameSources sources() {
    return {
        .managed_worktree_path =
            [this](const std::string& project, const std::string& name) {
              // Only the last component of the project path is used: "/p/one" gives
              // "managed/one/<name>", the same folder make_dir() fills.
              return (managed_root() / fs::path(project).filename() / name).string();
            },
        .git = [this](const std::string&,
                      const std::vector<std::string>& args) -> Result<std::string> {
          // Recorded before the failure check, so the arguments are kept even when git is scripted
          // to fail.
          git_args_ = args;
          if (!refs_) return fail("git: not found");
          return *refs_;
        },
        .local_branches = [this](const std::string&) -> Result<std::vector<std::string>> {
          if (!branches_) return fail("no branches");
          return *branches_;
        },
        .random_draw =
            [this]() {
              // With no draws left the answer is always 0, 0, 0, which is amber-azure-atlas.
              auto bytes = draws_.empty() ? std::array<std::uint8_t, 3>{0, 0, 0} : draws_.front();
              if (!draws_.empty()) draws_.erase(draws_.begin());
              return bytes;
            }};
  }
  void make_dir(const std::string& name) { fs::create_directories(managed_root() / "one" / name); }
  Result<std::string> allocate(std::optional<std::string> requested = std::nullopt) {
    return allocate_worktree_name(*store_, "/p/one", requested, sources());
  }

  // Holding a value means git succeeds with that output; reset() makes the call fail. The branches
  // below work the same way.
  std::optional<std::string> refs_ = std::string();
  std::optional<std::vector<std::string>> branches_ = std::vector<std::string>();
  std::vector<std::array<std::uint8_t, 3>> draws_;
  std::vector<std::string> git_args_;
};

TEST_F(AllocateWorktreeNameTest, RequestedNameIsCheckedAgainstEverySource) {
  refs_ = "refs/remotes/origin/worktree-amber-azure-atlas\n";
  branches_ = std::vector<std::string>{"worktree-bold-teal-isle", "main"};
  make_dir("fair-mint-dune");

  struct Case {
    std::string requested;
    std::string outcome;  // the name, or the error text
  };
  const auto dir = (managed_root() / "one" / "fair-mint-dune").string();
  std::vector<Case> cases = {
      {"eager-gold-ember", "eager-gold-ember"},  // another project's session
      {"calm-jade-kite", "a session is already using the worktree name 'calm-jade-kite'"},
      {"amber-azure-atlas", "a session is already using the worktree name 'amber-azure-atlas'"},
      {"bold-teal-isle",
       "the branch 'worktree-bold-teal-isle' already exists, so a worktree named 'bold-teal-isle' "
       "would reset it"},
      {"fair-mint-dune", "a worktree named 'fair-mint-dune' already exists at " + dir},
      {"my-own", "my-own"},
  };
  for (const auto& c : cases) {
    auto name = allocate(c.requested);
    // One comparison covers both outcomes, since the expected text is either the name or the
    // error.
    EXPECT_EQ(name ? *name : name.error().text(), c.outcome) << c.requested;
  }
  EXPECT_EQ(git_args_, (std::vector<std::string>{"for-each-ref", "--format=%(refname)",
                                                 "refs/heads/", "refs/remotes/"}));
}

TEST_F(AllocateWorktreeNameTest, RefusesRequestedNamesThatAreNotOneFolderName) {
  for (std::string requested : {"../escape", "a/b", "..", "", "/srv/x"}) {
    auto name = allocate(requested);
    ASSERT_FALSE(name) << requested;
    EXPECT_EQ(name.error().text(), kInvalidWorktreeName);
  }
  EXPECT_TRUE(git_args_.empty()) << "nothing is asked of git for a refused name";
}

TEST(WorktreeNameRule, RefusesWhatIsNotOnePlainComponent) {
  for (std::string_view name : {"calm-jade-kite", "v1.2_fix", "A"})
    EXPECT_TRUE(is_valid_worktree_name(name)) << name;
  for (std::string_view name : {"", ".hidden", "-rf", "a..b", "ends.", "x.lock", "a/b", "../up",
                                "with space", "caret^", "colon:", "tilde~1", "star*"})
    EXPECT_FALSE(is_valid_worktree_name(name)) << name;
  EXPECT_FALSE(is_valid_worktree_name(std::string(65, 'a')));
}

TEST_F(AllocateWorktreeNameTest, DrawsPastTakenNamesBranchesAndDirectories) {
  // This branch is absent from the local list below, so only the ref listing can rule out the
  // first draw.
  refs_ = "refs/heads/worktree-amber-azure-atlas\n";
  branches_ = std::vector<std::string>{"worktree-amber-azure-beacon"};
  make_dir("amber-azure-cedar");
  // The fifth draw is a spare: if the fourth were refused too, the result would start with
  // amber-azure and fail the comparison.
  draws_ = {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {2, 8, 13}, {0, 0, 3}};
  // 2-8-13 is calm-indigo-nimbus; the earlier ones are a remote branch, a
  // local branch and an existing directory.
  auto name = allocate();
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, "calm-indigo-nimbus");
}

TEST_F(AllocateWorktreeNameTest, WithoutGitTheIndexAndDirectoriesStillCount) {
  // Both git sources now fail, and allocation must carry on rather than pass the error up. The
  // first draw is then refused because of the index row, and the second is taken.
  refs_.reset();
  branches_.reset();
  // Index row of this project uses calm-jade-kite (2, 9, 10).
  draws_ = {{2, 9, 10}, {0, 0, 0}};
  auto name = allocate();
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, "amber-azure-atlas");
}

TEST_F(AllocateWorktreeNameTest, GivesUpAfterSixteenAttempts) {
  make_dir("amber-azure-atlas");  // every draw lands here
  auto by_directory = allocate();
  ASSERT_FALSE(by_directory);
  EXPECT_EQ(by_directory.error().text(),
            "could not find an unused worktree name after 16 attempts");

  // Without the directory, the second refusal can only come from the ref set next.
  fs::remove_all(managed_root());
  refs_ = "refs/heads/worktree-amber-azure-atlas\n";
  auto by_branch = allocate();
  ASSERT_FALSE(by_branch);
  EXPECT_EQ(by_branch.error().text(), "could not find an unused worktree name after 16 attempts");
}

}  // namespace
}  // namespace quorvel::store
