#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../store_fixture.h"
#include "store/session_index_updates.h"
#include "store/worktree_names.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;
using testing_support::make_row;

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
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  }
  EXPECT_EQ(worktree_name_from_indexes(0, 0, 0), "amber-azure-atlas");
  EXPECT_EQ(worktree_name_from_indexes(31, 31, 31), "merry-peach-lagoon");
  EXPECT_EQ(worktree_name_from_indexes(0xE1, 0x20, 0x42), "brisk-azure-cedar");
}

// The managed folder is "managed/<project name>" in the test's folder; git
// output, branches and draws are scripted.
class AllocateWorktreeNameTest : public testing_support::StoreTest {
 protected:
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
  WorktreeNameSources sources() {
    return {.managed_worktree_path =
                [this](const std::string& project, const std::string& name) {
                  return (managed_root() / fs::path(project).filename() / name).string();
                },
            .git = [this](const std::string&, const std::vector<std::string>& args)
                -> Result<std::string> {
              git_args_ = args;
              if (!refs_) return fail("git: not found");
              return *refs_;
            },
            .local_branches = [this](const std::string&) -> Result<std::vector<std::string>> {
              if (!branches_) return fail("no branches");
              return *branches_;
            },
            .random_draw = [this]() {
              auto bytes = draws_.empty() ? std::array<std::uint8_t, 3>{0, 0, 0} : draws_.front();
              if (!draws_.empty()) draws_.erase(draws_.begin());
              return bytes;
            }};
  }
  void make_dir(const std::string& name) { fs::create_directories(managed_root() / "one" / name); }
  Result<std::string> allocate(std::optional<std::string> requested = std::nullopt) {
    return allocate_worktree_name(*store_, "/p/one", requested, sources());
  }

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

// The rule agrees with git's own branch-name check for "worktree-{name}".
TEST(WorktreeNameRule, AgreesWithGitOnEveryCase) {
  struct Case {
    std::string name;
    bool valid;
  };
  std::vector<Case> cases = {
      {"calm-jade-kite", true}, {"v1.2_fix", true},      {"A", true},
      {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"", false},
      {".hidden", false},       {"-rf", false},          {"a..b", false},
      {"ends.", false},         {"x.lock", false},       {"a/b", false},
      {"../up", false},         {"with space", false},   {"tab\there", false},
      {"caret^", false},        {"colon:", false},       {"tilde~1", false},
      {"at@{", false},          {"star*", false},        {"q?", false},
      {"br[", false},           {"back\\slash", false}, {"nul" + std::string(1, '\0'), false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_worktree_name(c.name), c.valid) << c.name;
    EXPECT_EQ(check_worktree_name(c.name).has_value(), c.valid) << c.name;
    if (!c.valid || c.name.find('\0') != std::string::npos) continue;
    // Every name the rule lets through makes a branch git accepts.
    auto checked = run_git("/", {"check-ref-format", "--branch", "worktree-" + c.name});
    EXPECT_TRUE(checked) << c.name;
  }
}

TEST_F(AllocateWorktreeNameTest, DrawsPastTakenNamesBranchesAndDirectories) {
  refs_ = "refs/heads/worktree-amber-azure-atlas\n";
  branches_ = std::vector<std::string>{"worktree-amber-azure-beacon"};
  make_dir("amber-azure-cedar");
  draws_ = {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {2, 8, 13}, {0, 0, 3}};
  // 2-8-13 is calm-indigo-nimbus; the earlier ones are a remote branch, a
  // local branch and an existing directory.
  auto name = allocate();
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, "calm-indigo-nimbus");
}

TEST_F(AllocateWorktreeNameTest, WithoutGitTheIndexAndDirectoriesStillCount) {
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
  EXPECT_EQ(by_directory.error().text(), "could not find an unused worktree name after 16 attempts");

  fs::remove_all(managed_root());
  refs_ = "refs/heads/worktree-amber-azure-atlas\n";
  auto by_branch = allocate();
  ASSERT_FALSE(by_branch);
  EXPECT_EQ(by_branch.error().text(), "could not find an unused worktree name after 16 attempts");
}

// Real git: the branch lookups of the default sources.
TEST(WorktreeGitTest, DefaultGitSourcesReadRealBranches) {
  testing::TempDir repo;
  auto git = [&](std::vector<std::string> args) {
    auto done = run_git(repo.path().string(), args);
    ASSERT_TRUE(done) << done.error().text();
  };
  git({"init", "-q", "-b", "main"});
  git({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "c"});
  git({"branch", "worktree-glad-mint-bay"});
  git({"update-ref", "refs/remotes/origin/worktree-kind-ruby-heron", "HEAD"});

  auto branches = local_branch_names(repo.path().string());
  ASSERT_TRUE(branches) << branches.error().text();
  EXPECT_EQ(*branches, (std::vector<std::string>{"main", "worktree-glad-mint-bay"}));

  auto index = SessionIndexStore::create(
      {.sessions_dir = [dir = repo.path() / ".sessions"]() -> Result<fs::path> {
        fs::create_directories(dir);
        return dir;
      }});
  WorktreeNameSources sources{.managed_worktree_path = [&](const std::string&, const std::string& n) {
    return (repo.path() / ".managed" / n).string();
  }};
  auto remote = allocate_worktree_name(*index, repo.path().string(), "kind-ruby-heron", sources);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().text(), "a session is already using the worktree name 'kind-ruby-heron'");
  auto fresh = allocate_worktree_name(*index, repo.path().string(), "fresh", sources);
  ASSERT_TRUE(fresh) << fresh.error().text();

  auto failed = run_git_checked(repo.path().string(), {"no-such-command"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("no-such-command"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::store
