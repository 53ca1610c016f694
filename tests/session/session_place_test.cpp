// Where a new session's agent works, against real repositories: a managed
// worktree under a name that must be one plain word (so it can never land
// outside the managed folder), the branch it starts from, a repository
// without commits, the rollback of a worktree whose row was not stored, and
// the checks of an existing linked worktree.
#include "session/session_place.h"

#include <gtest/gtest.h>

#include "git/runner.h"
#include "git/worktrees.h"
#include "store/worktree_names.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::session {
namespace {

namespace fs = std::filesystem;

// Connects the planner to the real path rule and to real git, so names and branches are checked
// against the repository on disk. A run whose output holds no value becomes the error "git
// failed", which leaves the planner with either text or an error.
store::WorktreeNameSources names() {
  return {.managed_worktree_path = git::managed_worktree_path,
          .git = [](const std::string& repo,
                    const std::vector<std::string>& args) -> Result<std::string> {
            if (auto output = QV_TRY(git::run_git(repo, args))) return std::move(*output);
            return fail("git failed");
          }};
}

// Member order matters: project is built from dir, so dir has to be declared first. On destruction
// the index then goes before the folder it was created over.
struct Repos {
  testing::TempDir dir;
  fs::path project = dir.path() / "project";
  std::shared_ptr<store::SessionIndexStore> index;
  Repos() {
    testing::test_home();
    fs::create_directories(dir.path() / "sessions");
    // The lambda keeps its own copy of this path, so it stays valid after the constructor's local
    // is gone.
    auto sessions = dir.path() / "sessions";
    index = store::SessionIndexStore::create(
        {.sessions_dir = [sessions]() -> Result<fs::path> { return sessions; }});
    fs::create_directories(project);
    // Naming the branch here keeps the later check for "main" independent of the machine's git
    // settings.
    testing::git(project, {"init", "-q", "-b", "main"});
    testing::write_file(project / "README.md", "hi\n");
    testing::git(project, {"add", "README.md"});
    // A worktree needs a commit to start from. Without this one the planner would fall back to the
    // project folder, as the test of the empty repository shows.
    testing::git(project, {"commit", "-q", "-m", "First"});
  }
};

TEST(SessionPlace, AManagedWorktreeIsMadeUnderOnePlainNameAndRolledBack) {
  Repos r;
  // The fields are positional: the project comes first, the worktree flag third, the wanted name
  // fourth and an existing checkout fifth.
  PlaceRequest request{r.project.string(), std::nullopt, true, std::string("fix-login"),
                       std::nullopt};
  // The plan settles folder and branch. Creation and rollback both take this same place, so they
  // act on the same folder.
  auto place = plan_session_place(request, *r.index, names());
  ASSERT_TRUE(place) << place.error().chain();
  EXPECT_EQ(place->agent_dir, git::managed_worktree_path(r.project.string(), "fix-login"));
  EXPECT_EQ(place->branch, "worktree-fix-login");
  ASSERT_TRUE(make_session_worktree(r.project.string(), *place));
  // A tracked file in the folder shows that the commit was really checked out, not just a
  // directory made.
  EXPECT_TRUE(fs::exists(fs::path(place->agent_dir) / "README.md"));
  roll_back_session_worktree(r.project.string(), *place);
  EXPECT_FALSE(fs::exists(place->agent_dir));

  // Names that would leave or nest in the managed folder are refused before git runs.
  for (std::string bad : {"/srv/x", "a/b", "..", "-x"}) {
    // Each name breaks out differently. Joining an absolute path with "/" drops the left side,
    // "a/b" nests one level deeper, ".." climbs out, and "-x" would read as an option on a git
    // command line.
    request.worktree_name = bad;
    auto refused = plan_session_place(request, *r.index, names());
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), store::kInvalidWorktreeName) << bad;
  }
  EXPECT_FALSE(fs::exists("/srv/x"));

  // A branch that names no commit is reported by its name.
  request.worktree_name.reset();
  // The bad name is cleared first, so the base branch is the one thing left that can be refused.
  request.branch = "gone";
  EXPECT_EQ(plan_session_place(request, *r.index, names()).error().text(),
            "gone is no longer a valid worktree base. Select a branch again.");

  // Without a worktree, the project and its current branch.
  auto plain = plan_session_place(
      {r.project.string(), std::nullopt, false, std::nullopt, std::nullopt}, *r.index, names());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->agent_dir, r.project.string());
  EXPECT_EQ(plain->branch, "main");
  // An empty worktree name marks a place that is the project itself, with no folder to make or
  // roll back.
  EXPECT_FALSE(plain->worktree_name);
}

TEST(SessionPlace, ARepositoryWithoutCommitsRunsInTheProject) {
  Repos r;
  auto empty = r.dir.path() / "empty";
  fs::create_directories(empty);
  // After init alone, HEAD points at main but main has no commit, so a worktree would have no
  // base. The request still asks for one, and the plan answers with the project folder instead of
  // an error.
  testing::git(empty, {"init", "-q", "-b", "main"});
  auto place = plan_session_place({empty.string(), std::nullopt, true, std::nullopt, std::nullopt},
                                  *r.index, names());
  ASSERT_TRUE(place) << place.error().chain();
  EXPECT_EQ(place->agent_dir, empty.string());
  EXPECT_FALSE(place->worktree_name);
}

TEST(SessionPlace, OnlyALinkedWorktreeNoSessionOwnsIsACheckout) {
  Repos r;
  auto linked = r.dir.path() / "linked";
  testing::git(r.project, {"worktree", "add", "-q", "-b", "side", linked.string()});
  auto project = r.project.string();
  auto accepted = validate_checkout(project, linked.string());
  ASSERT_TRUE(accepted) << accepted.error().chain();
  // The accepted path comes back with links resolved, so the expectation has to be canonical too;
  // a temp folder can itself be reached through a link.
  EXPECT_EQ(*accepted, fs::canonical(linked).string());
  // This is a genuine linked worktree of the repository, refused for lying where session worktrees
  // are kept, even though the test stores no session row for it.
  auto legacy = r.project / ".claude" / "worktrees" / "old";
  testing::git(r.project, {"worktree", "add", "-q", "-b", "old", legacy.string()});
  struct Case {
    std::string checkout;
    std::string refusal;
  };
  // The third case spells the accepted folder through "..", and is refused with the path repeated
  // as given. The fifth exists but is merely the parent folder, so it passes the directory check
  // and fails the worktree one.
  const Case cases[] = {
      {"relative/path", std::string(kNotAbsoluteCheckout)},
      {project, std::string(kCheckoutIsProject)},
      {(linked / ".." / "linked").string(),
       (linked / ".." / "linked").string() + " is not a linked worktree of this repository"},
      {(r.dir.path() / "nothing").string(),
       (r.dir.path() / "nothing").string() + " is not a directory quorvel can start a task in"},
      {r.dir.path().string(),
       r.dir.path().string() + " is not a linked worktree of this repository"},
      {legacy.string(), std::string(kCheckoutOfSession)},
  };
  for (const auto& c : cases) {
    auto refused = validate_checkout(project, c.checkout);
    ASSERT_FALSE(refused) << c.checkout;
    // Comparing the exact text proves which check refused the path, not just that one did.
    EXPECT_EQ(refused.error().text(), c.refusal) << c.checkout;
  }
  // A checkout never comes with the worktree option.
  EXPECT_EQ(plan_session_place({project, std::nullopt, true, std::nullopt, linked.string()},
                               *r.index, names())
                .error()
                .text(),
            kCheckoutWithWorktree);
  // With the worktree flag off the same checkout is accepted, and the branch is read from it:
  // "side", not the project's "main".
  auto place = plan_session_place({project, std::nullopt, false, std::nullopt, linked.string()},
                                  *r.index, names());
  ASSERT_TRUE(place);
  EXPECT_EQ(place->branch, "side");
}

}  // namespace
}  // namespace quorvel::session
