// The store's worktree work on real git through the git area's runners: the
// name rule against git's own branch-name check, the branch lookups of a
// real repository, and the start-up move of legacy worktrees (a plain one,
// one locked by a live process, a missing one).
#include "app/store_services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "git/runner.h"
#include "store/session_index_updates.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using store::is_valid_worktree_name;

std::string git_ok(const fs::path& dir, const git::Args& args) {
  return quorvel::testing::git(dir, args, {.identity = std::nullopt});
}

void init_repository(const fs::path& dir) {
  fs::create_directories(dir);
  // Naming the first branch keeps the result independent of the default branch set in the
  // machine's git configuration.
  git_ok(dir, {"init", "-q", "-b", "main"});
  // git_ok passes no identity, so the commit brings its own. The commit is needed although it is
  // empty: without one HEAD names no commit, and the branches, refs and worktrees made later would
  // fail.
  git_ok(dir,
         {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "c"});
}

std::shared_ptr<store::SessionIndexStore> index_in(const fs::path& dir) {
  // The folder is captured by value because the store keeps the callback beyond this call, when
  // the reference may be gone. The directory is made when the store asks for it.
  return store::SessionIndexStore::create({.sessions_dir = [dir]() -> Result<fs::path> {
    fs::create_directories(dir);
    return dir;
  }});
}

// Every name the rule lets through makes a branch git accepts.
TEST(WorktreeNameRule, AgreesWithGitOnEveryCase) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Lengths are tested on both sides of the limit: 64 letters pass, 65 do not. The name with a NUL
  // is built with its length, 5; from a plain literal it would end at "nul" and test an ordinary
  // name.
  std::vector<Case> cases = {
      {"calm-jade-kite", true},
      {"v1.2_fix", true},
      {"A", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {".hidden", false},
      {"-rf", false},
      {"a..b", false},
      {"ends.", false},
      {"x.lock", false},
      {"a/b", false},
      {"../up", false},
      {"with space", false},
      {"tab\there", false},
      {"caret^", false},
      {"colon:", false},
      {"tilde~1", false},
      {"at@{", false},
      {"star*", false},
      {"q?", false},
      {"br[", false},
      {"back\\slash", false},
      {std::string("nul\0x", 5), false},
      {"caf\xc3\xa9", false},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_worktree_name(c.name), c.valid) << c.name;
    // Both forms of the rule, the yes-or-no one and the one that returns an error, must give the
    // same verdict.
    EXPECT_EQ(store::check_worktree_name(c.name).has_value(), c.valid) << c.name;
    // The comparison with git goes one way. The rule may be stricter: git would accept
    // "worktree-a/b" as a branch, yet "a/b" is refused as a worktree name.
    if (!c.valid) continue;
    EXPECT_TRUE(
        git::run_git(dir.path(), {"check-ref-format", "--branch", "worktree-" + c.name}).value())
        << c.name;
  }
}

TEST(WorktreeNameSources, ReadTheBranchesOfARealRepository) {
  testing::TempDir repo;
  init_repository(repo.path());
  git_ok(repo.path(), {"branch", "worktree-glad-mint-bay"});
  // Writing the ref directly gives the repository a remote-tracking branch without a remote or a
  // fetch.
  git_ok(repo.path(), {"update-ref", "refs/remotes/origin/worktree-kind-ruby-heron", "HEAD"});

  // This index has no rows, so the refusals below come from the repository's branches, although
  // their sentence speaks of a session.
  auto index = index_in(repo.path() / ".sessions");
  auto sources = worktree_name_sources();
  // Only the managed path is replaced, which keeps the lookup inside the temporary folder; the
  // other sources stay those the application uses. The callback refers to repo, so sources must
  // not outlive it.
  sources.managed_worktree_path = [&](const std::string&, const std::string& name) {
    return (repo.path() / ".managed" / name).string();
  };
  const std::string project = repo.path().string();
  for (std::string_view taken : {"kind-ruby-heron", "glad-mint-bay"}) {
    auto refused = store::allocate_worktree_name(*index, project, std::string(taken), sources);
    ASSERT_FALSE(refused) << taken;
    EXPECT_EQ(refused.error().text(),
              fmt::format("a session is already using the worktree name '{}'", taken));
  }
  // This branch is made after two lookups have already run and must still be seen, so branches may
  // not be remembered from an earlier call.
  git_ok(repo.path(), {"branch", "worktree-fresh-but-branched"});
  auto branched = store::allocate_worktree_name(*index, project, "fresh-but-branched", sources);
  ASSERT_FALSE(branched);
  // "fresh" is the beginning of the taken "fresh-but-branched" and is still free: names are
  // compared whole, not by prefix.
  auto fresh = store::allocate_worktree_name(*index, project, "fresh", sources);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(*fresh, "fresh");
}

class LegacyWorktreeMove : public ::testing::Test {
 protected:
  std::string project(const std::string& id) const {
    return (home_.path() / "projects" / id).string();
  }
  std::string managed(const std::string& name) const {
    return (home_.path() / "managed" / name).string();
  }
  // The real repair services with one change: trees move into the fixture's folder instead of the
  // user's. The callback holds this and ignores the project, so ids must differ between projects
  // or two trees would get the same target.
  store::WorktreeRepairServices services() {
    auto real = worktree_repair_services();
    real.managed_worktree_path = [this](const std::string&, const std::string& name) {
      return managed(name);
    };
    return real;
  }
  // One id serves as session id, project folder and worktree name, so a test can find a session's
  // row and its folders from a single word.
  store::SessionIndexItem row(const std::string& id, const std::string& cwd) {
    store::SessionIndexItem item;
    item.session_id = id;
    item.project_path = project(id);
    item.worktree_name = id;
    item.cwd = cwd;
    return item;
  }
  // Copies the rows as they are at the time of the call, keyed by session id. Call it again after
  // a change; an earlier map does not follow the index.
  std::map<std::string, store::SessionIndexItem> rows() {
    std::map<std::string, store::SessionIndexItem> found;
    for (const auto& item : **index_->session_index_snapshot())
      found.emplace(item.session_id, item);
    return found;
  }

  // home_ must stay declared before index_: the index is built from its path, and members are
  // destroyed in reverse order, so the index lets go before the folder does.
  testing::TempDir home_;
  std::shared_ptr<store::SessionIndexStore> index_ = index_in(home_.path() / "sessions");
};

TEST_F(LegacyWorktreeMove, MovesPlainTreesKeepsLockedOnesAndForgetsMissingOnes) {
  for (const char* id : {"plain", "locked", "missing"}) init_repository(project(id));
  auto legacy = [&](const std::string& id) {
    return store::legacy_worktree_path(project(id), id, ".claude");
  };
  // Only "plain" and "locked" get a worktree. The row of "missing" will name a legacy folder that
  // was never made.
  git_ok(project("plain"), {"worktree", "add", "-q", "-b", "worktree-plain", legacy("plain")});
  git_ok(project("locked"), {"worktree", "add", "-q", "-b", "worktree-locked", legacy("locked")});
  // Locked by a process that still runs: this test.
  git_ok(project("locked"),
         {"worktree", "lock", "--reason", fmt::format("(pid {})", ::getpid()), legacy("locked")});
  for (const char* id : {"plain", "locked", "missing"})
    ASSERT_TRUE(store::insert_session_item(*index_, row(id, legacy(id))));

  store::migrate_legacy_worktrees(*index_, services());
  auto after = rows();

  // The index and git must agree on the new place. Merely renaming the folder would leave git's
  // worktree list pointing at the old path.
  EXPECT_EQ(after["plain"].cwd, managed("plain"));
  EXPECT_NE(git_ok(project("plain"), {"worktree", "list", "--porcelain"})
                .find("worktree " + managed("plain")),
            std::string::npos);
  // Run inside the moved tree, this also shows that the tree still finds its repository and has
  // kept its branch. The newline is part of git's output.
  EXPECT_EQ(git_ok(managed("plain"), {"rev-parse", "--abbrev-ref", "HEAD"}), "worktree-plain\n");

  // A tree in use stays put both on disk and in the index, so the running process keeps its
  // working directory.
  EXPECT_EQ(after["locked"].cwd, legacy("locked"));
  EXPECT_TRUE(fs::exists(legacy("locked")));
  EXPECT_FALSE(fs::exists(managed("locked")));

  // With no tree to move, the session falls back to the project folder. The worktree name is
  // cleared and the removal is recorded, so the row no longer claims a tree.
  EXPECT_EQ(after["missing"].cwd, project("missing"));
  EXPECT_FALSE(after["missing"].worktree_name);
  EXPECT_TRUE(after["missing"].worktree_removed);
}

}  // namespace
}  // namespace quorvel::app
