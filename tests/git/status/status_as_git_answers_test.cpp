// The working status and the default base read in-process beside one
// status run, against the same asked of git run by run, over checkouts
// whose references and configuration git reads in its own ways.
#include <gtest/gtest.h>

#include <functional>

#include "../git_fixture.h"
#include "base/text.h"
#include "git/queries.h"
#include "git/runner.h"
#include "git/working_status.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::write_file;
using testing::git;

// One row of the table that both tests walk through. The tests call shape before environment, so
// the variables cannot influence the git commands that build the checkout. The last two members
// have defaults, but the rows are filled by position: one that gives an environment must also
// write out git_alone.
struct Checkout {
  std::string name;
  // Shapes the checkout at `repo` (one commit of "a.txt" on "main", a
  // remote "origin"); answers the folder to ask about.
  std::function<fs::path(const fs::path& repo)> shape;
  // The default base as shown, which the reading must reach.
  std::optional<std::string> base;
  // Only git can answer: the in-process reading declines.
  bool git_alone = false;
  // Variables set once the checkout is shaped, as a shell or a tool may
  // have set them, from the folder that holds the checkout.
  std::function<std::vector<std::pair<std::string, std::string>>(const fs::path& folder)>
      environment = nullptr;
};

// Git refuses a commit without changes unless told otherwise. Empty commits lengthen the history
// and leave the files alone, so the ahead counts and the dirty count can be set up independently.
void commit(const fs::path& repo, const std::string& message) {
  git(repo, {"commit", "-q", "--allow-empty", "-m", message});
}

// Acts on the branch that is checked out, and the upstream must already exist, since git refuses
// to track a name it cannot resolve. Callers therefore write the remote ref first.
void track(const fs::path& repo, const std::string& upstream) {
  git(repo, {"branch", "-q", "--set-upstream-to=" + upstream});
}

// refs/remotes/<name> at HEAD.
void remote_branch(const fs::path& repo, const std::string& name) {
  // Written directly because origin's address leads nowhere and nothing can be fetched. The ref
  // stays where it is when later commits move HEAD on, which is how a row gets its ahead count.
  git(repo, {"update-ref", "refs/remotes/" + name, "HEAD"});
}

// The branch "main" tracking origin's, one commit ahead, with its tracking
// left for the environment to give.
fs::path ahead_of_origin_main(const fs::path& repo) {
  // The ref has to be written before the commit; the other way round both would sit at the same
  // commit and the count ahead would be 0.
  remote_branch(repo, "origin/main");
  commit(repo, "ahead");
  return repo;
}

// A remote named "main" whose HEAD makes "main" name two references.
void shadow_main(const fs::path& repo) {
  // Git looks a short name up under refs/heads and, as its last rule, as refs/remotes/<name>/HEAD.
  // With both present "main" is ambiguous, and git's strict short form of refs/heads/main becomes
  // "heads/main".
  git(repo, {"remote", "add", "main", "/nowhere"});
  remote_branch(repo, "main/trunk");
  git(repo, {"symbolic-ref", "refs/remotes/main/HEAD", "refs/remotes/main/trunk"});
}

// Built once and shared by both tests. The rows hold only recipes and expected answers, so each
// test shapes a fresh checkout from them and nothing carries over from one to the other.
const std::vector<Checkout>& checkouts() {
  static const std::vector<Checkout> table = {
      {"no origin, dirty",
       [](const fs::path& repo) {
         // One tracked file is modified and one file is untracked, so the dirty count has an entry
         // of each kind.
         git(repo, {"remote", "remove", "origin"});
         write_file(repo / "a.txt", "changed\n");
         write_file(repo / "new.txt", "new\n");
         return repo;
       },
       std::nullopt},
      {"origin without branches", [](const fs::path& repo) { return repo; }, std::nullopt},
      {"only origin/master",
       [](const fs::path& repo) {
         // With neither origin/HEAD nor origin/main present, the base has to come from
         // origin/master.
         remote_branch(repo, "origin/master");
         commit(repo, "ahead");
         return repo;
       },
       "master"},
      {"base equal to upstream, clean",
       [](const fs::path& repo) {
         // Upstream and base are the same ref here, and the two commits that follow leave HEAD two
         // ahead of it. One count serves for both.
         remote_branch(repo, "origin/main");
         track(repo, "origin/main");
         commit(repo, "one");
         commit(repo, "two");
         return repo;
       },
       "main"},
      {"base different from upstream",
       [](const fs::path& repo) {
         remote_branch(repo, "origin/main");
         git(repo, {"checkout", "-q", "-b", "feature"});
         commit(repo, "one");
         // The ref is taken between the two commits, so HEAD is one ahead of its upstream
         // origin/feature but two ahead of the base origin/main. A reading that mixed up the two
         // counts would show.
         remote_branch(repo, "origin/feature");
         track(repo, "origin/feature");
         commit(repo, "two");
         write_file(repo / "a.txt", "changed\n");
         return repo;
       },
       "main"},
      {"origin/HEAD pointing at another branch",
       [](const fs::path& repo) {
         // Both branches exist and origin/HEAD decides between them. HEAD ends one commit ahead of
         // trunk and two ahead of main, so the count also betrays a wrong base.
         remote_branch(repo, "origin/main");
         commit(repo, "on trunk");
         remote_branch(repo, "origin/trunk");
         git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk"});
         commit(repo, "ahead");
         return repo;
       },
       "trunk"},
      {"origin/HEAD leading nowhere",
       [](const fs::path& repo) {
         remote_branch(repo, "origin/main");
         // symbolic-ref accepts a target that does not exist. The base keeps the name the pointer
         // gives, "gone", although origin/main is there to fall back on.
         git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/gone"});
         return repo;
       },
       "gone"},
      {"origin/HEAD through a chain, packed",
       [](const fs::path& repo) {
         remote_branch(repo, "origin/trunk");
         git(repo, {"symbolic-ref", "refs/remotes/origin/next", "refs/remotes/origin/trunk"});
         git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/next"});
         // Packing moves trunk into the packed-refs file, but symbolic refs stay loose. The
         // reading must go from HEAD to next to trunk and cross from one store to the other.
         git(repo, {"pack-refs", "--all"});
         return repo;
       },
       "trunk"},
      {"origin/HEAD at a local branch a remote's HEAD shadows",
       [](const fs::path& repo) {
         shadow_main(repo);
         // The pointer leaves refs/remotes/origin for a local branch whose strict short form is
         // "heads/main"; the base shown must still be "main".
         git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/heads/main"});
         return repo;
       },
       "main"},
      {"a local branch named origin/main",
       [](const fs::path& repo) {
         remote_branch(repo, "origin/main");
         git(repo, {"branch", "-q", "origin/main"});
         // The full name is needed because the short "origin/main" now also fits
         // refs/heads/origin/main, which git tries before refs/remotes.
         track(repo, "refs/remotes/origin/main");
         commit(repo, "ahead");
         return repo;
       },
       "main"},
      {"only a tag named origin/main",
       [](const fs::path& repo) {
         // No remote ref exists, yet "origin/main" still resolves, through refs/tags, and that is
         // enough to make "main" the base.
         git(repo, {"tag", "origin/main"});
         commit(repo, "ahead");
         return repo;
       },
       "main"},
      {"a file in the git folder named origin/main",
       [](const fs::path& repo) {
         // Git's first lookup rule takes a name as a path inside the git folder, so this file,
         // holding a commit id, answers to "origin/main".
         fs::create_directories(repo / ".git" / "origin");
         write_file(repo / ".git" / "origin" / "main", git(repo, {"rev-parse", "HEAD"}));
         return repo;
       },
       "main", true},
      {"upstream on another remote",
       [](const fs::path& repo) {
         remote_branch(repo, "origin/main");
         git(repo, {"remote", "add", "upstream", "/nowhere"});
         remote_branch(repo, "upstream/main");
         // Both remote refs end in "main" and sit at the same commit; only the remote's name tells
         // the upstream from the base.
         track(repo, "upstream/main");
         commit(repo, "ahead");
         return repo;
       },
       "main"},
      {"upstream mapped by a fetch refspec elsewhere",
       [](const fs::path& repo) {
         // Through this refspec origin's refs/heads/main lands in refs/remotes/mirror/main, which
         // is therefore the upstream. Nothing is left under refs/remotes/origin, so there is no
         // base.
         git(repo, {"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/mirror/*"});
         remote_branch(repo, "mirror/main");
         git(repo, {"config", "branch.main.remote", "origin"});
         git(repo, {"config", "branch.main.merge", "refs/heads/main"});
         commit(repo, "ahead");
         return repo;
       },
       std::nullopt},
      {"gone upstream",
       [](const fs::path& repo) {
         remote_branch(repo, "origin/main");
         remote_branch(repo, "origin/gone");
         track(repo, "origin/gone");
         // The ref must exist while track runs and is deleted afterwards. The branch configuration
         // stays behind and names an upstream that no longer resolves.
         git(repo, {"update-ref", "-d", "refs/remotes/origin/gone"});
         commit(repo, "ahead");
         return repo;
       },
       "main"},
      {"a local upstream",
       [](const fs::path& repo) {
         remote_branch(repo, "origin/main");
         git(repo, {"checkout", "-q", "-b", "topic"});
         // For a local upstream git records "." as the remote, so the merge ref is used as it
         // stands and no fetch refspec maps it.
         track(repo, "main");
         commit(repo, "ahead");
         return repo;
       },
       "main"},
      {"a local upstream a remote's HEAD shadows",
       [](const fs::path& repo) {
         shadow_main(repo);
         git(repo, {"checkout", "-q", "-b", "topic"});
         track(repo, "refs/heads/main");
         return repo;
       },
       std::nullopt},
      {"the same, ambiguity warnings off",
       [](const fs::path& repo) {
         // With the setting off git shortens loosely: it checks only the lookup rules that come
         // before the matching one. refs/remotes/main/HEAD comes after refs/heads, so the upstream
         // is shown as "main", not "heads/main" as in the row above.
         git(repo, {"config", "core.warnAmbiguousRefs", "false"});
         shadow_main(repo);
         git(repo, {"checkout", "-q", "-b", "topic"});
         track(repo, "refs/heads/main");
         return repo;
       },
       std::nullopt},
      {"no upstream, origin has the branch",
       [](const fs::path& repo) {
         remote_branch(repo, "origin/main");
         git(repo, {"checkout", "-q", "-b", "pushed"});
         // update-ref writes no branch configuration, so "pushed" has a namesake on origin but no
         // configured upstream.
         remote_branch(repo, "origin/pushed");
         return repo;
       },
       "main"},
      {"origin made by a fetch setting alone",
       [](const fs::path& repo) {
         // Removing the remote also deletes its tracking refs, so origin/main has to be written
         // after this, not before.
         git(repo, {"remote", "remove", "origin"});
         git(repo, {"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
         remote_branch(repo, "origin/main");
         return repo;
       },
       "main"},
      {"detached HEAD",
       [](const fs::path& repo) {
         remote_branch(repo, "origin/main");
         track(repo, "origin/main");
         // The tracking belongs to the branch main. A detached HEAD is on no branch and so has no
         // upstream, while the base can still be found.
         git(repo, {"checkout", "-q", "--detach"});
         commit(repo, "detached");
         return repo;
       },
       "main"},
      {"unborn branch with an upstream",
       [](const fs::path& repo) {
         remote_branch(repo, "origin/main");
         git(repo, {"checkout", "-q", "--orphan", "fresh"});
         // Set by hand because git will not set an upstream for a branch without a commit. The
         // index still holds a.txt, which counts as added.
         git(repo, {"config", "branch.fresh.remote", "origin"});
         git(repo, {"config", "branch.fresh.merge", "refs/heads/main"});
         return repo;
       },
       "main"},
      {"a worktree checkout",
       [](const fs::path& repo) {
         remote_branch(repo, "origin/main");
         const fs::path worktree = repo.parent_path() / "worktree";
         // In a linked worktree .git is a file that points elsewhere. HEAD and the index are its
         // own, but branches and remote refs are kept in the main repository's git folder.
         git(repo, {"worktree", "add", "-q", "-b", "side", worktree.string()});
         remote_branch(worktree, "origin/side");
         track(worktree, "origin/side");
         commit(worktree, "ahead");
         write_file(worktree / "a.txt", "changed\n");
         return worktree;
       },
       "main"},
      {"a folder inside the checkout",
       [](const fs::path& repo) {
         remote_branch(repo, "origin/main");
         fs::create_directories(repo / "inside");
         write_file(repo / "inside" / "b.txt", "b\n");
         return repo / "inside";
       },
       "main"},
      {"origin and its tracking set in an included file",
       [](const fs::path& repo) {
         git(repo, {"remote", "remove", "origin"});
         write_file(repo / ".git" / "more.config",
                    "[remote \"origin\"]\n\turl = /nowhere\n"
                    "\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
                    "[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n");
         // Git takes a relative include path from the folder of the file that names it, here .git,
         // which is why more.config was written there.
         git(repo, {"config", "include.path", "more.config"});
         remote_branch(repo, "origin/main");
         commit(repo, "ahead");
         return repo;
       },
       "main"},
      {"a remote's URL deciding an include",
       [](const fs::path& repo) {
         remote_branch(repo, "origin/main");
         // The condition depends on remote URLs that may be set anywhere in the configuration, so
         // it cannot be settled by reading the files once in order. The file "extra" need not
         // exist; git passes over an absent include.
         git(repo, {"config", "includeIf.hasconfig:remote.*.url:/nowhere.path", "extra"});
         return repo;
       },
       "main", true},
      // Configuration given by the environment, and searches it bounds.
      {"tracking in the GIT_CONFIG_GLOBAL file, no system file", ahead_of_origin_main, "main",
       false,
       [](const fs::path& folder) {
         write_file(folder / "global.config",
                    "[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n");
         return std::vector<std::pair<std::string, std::string>>{
             {"GIT_CONFIG_GLOBAL", (folder / "global.config").string()},
             {"GIT_CONFIG_NOSYSTEM", "1"}};
       }},
      {"tracking in GIT_CONFIG_COUNT and GIT_CONFIG_PARAMETERS", ahead_of_origin_main, "main",
       false,
       [](const fs::path&) {
         // Each variable gives half of the tracking, the remote in one and the merge ref in the
         // other, so both must be read to find the upstream. Section and key names ignore case,
         // but the "main" between them does not. The parameters hold both quoted forms, key and
         // value apart and the pair as a whole.
         return std::vector<std::pair<std::string, std::string>>{
             {"GIT_CONFIG_COUNT", "1"},
             {"GIT_CONFIG_KEY_0", "Branch.main.Remote"},
             {"GIT_CONFIG_VALUE_0", "origin"},
             {"GIT_CONFIG_PARAMETERS", "'branch.main.merge'='refs/heads/main' 'core.bare=false'"}};
       }},
      {"ambiguity warnings off in GIT_CONFIG_PARAMETERS",
       [](const fs::path& repo) {
         shadow_main(repo);
         git(repo, {"checkout", "-q", "-b", "topic"});
         track(repo, "refs/heads/main");
         return repo;
       },
       std::nullopt, false,
       [](const fs::path&) {
         return std::vector<std::pair<std::string, std::string>>{
             {"GIT_CONFIG_PARAMETERS", "'core.warnAmbiguousRefs=false'"}};
       }},
      {"an include given in GIT_CONFIG_PARAMETERS",
       [](const fs::path& repo) {
         write_file(repo.parent_path() / "tracking.config",
                    "[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n");
         return ahead_of_origin_main(repo);
       },
       "main", true,
       [](const fs::path& folder) {
         // The path is absolute because git rejects a relative include that does not come from a
         // file.
         return std::vector<std::pair<std::string, std::string>>{
             {"GIT_CONFIG_PARAMETERS",
              "'include.path'='" + (folder / "tracking.config").string() + "'"}};
       }},
      {"a ceiling above the checkout",
       [](const fs::path& repo) {
         remote_branch(repo, "origin/main");
         fs::create_directories(repo / "inside");
         return repo / "inside";
       },
       "main", false,
       [](const fs::path& folder) {
         // Git ignores the entry that is not absolute. The search from repo/inside reaches repo
         // before it reaches the ceiling above it, so the checkout is found.
         return std::vector<std::pair<std::string, std::string>>{
             {"GIT_CEILING_DIRECTORIES", "relative:" + folder.string() + ":/nowhere"}};
       }},
      {"a ceiling between the folder and its checkout",
       [](const fs::path& repo) {
         remote_branch(repo, "origin/main");
         fs::create_directories(repo / "inside");
         return repo / "inside";
       },
       std::nullopt, true,
       [](const fs::path& folder) {
         // Git does not climb into a ceiling folder. Starting in repo/inside it never looks at
         // repo itself, so there is no repository and no base.
         return std::vector<std::pair<std::string, std::string>>{
             {"GIT_CEILING_DIRECTORIES", (folder / "repo").string()}};
       }},
      {"no repository",
       [](const fs::path& repo) {
         // The folder lies beside the repository, not in it, so a search upwards does not meet it.
         fs::create_directories(repo.parent_path() / "plain");
         return repo.parent_path() / "plain";
       },
       std::nullopt, true},
  };
  return table;
}

// The checkout shaped in a repository in `folder`; the folder to ask about.
fs::path shaped(const Checkout& checkout, const fs::path& folder) {
  // Gives every row the same starting point. The address of origin is a folder that is not
  // created, so its branches exist only where a row writes them.
  const fs::path repo = folder / "repo";
  testing::init_repository(repo);
  git(repo, {"remote", "add", "origin", (folder / "nowhere").string()});
  return checkout.shape(repo);
}

std::vector<std::pair<std::string, std::string>> variables_of(const Checkout& checkout,
                                                              const fs::path& folder) {
  // Calling an empty std::function throws, and the rows without variables leave it empty.
  if (!checkout.environment) return {};
  return checkout.environment(folder);
}

TEST(StatusAsGitAnswers, InProcessReadingMatchesGitRunByRun) {
  for (const auto& checkout : checkouts()) {
    SCOPED_TRACE(checkout.name);
    quorvel::testing::TempDir temp;
    const fs::path dir = shaped(checkout, temp.path());
    const testing::ScopedVariables environment(variables_of(checkout, temp.path()));
    // Created after the shaping, whose many git runs would otherwise be in the count that
    // base_runs takes as it stands.
    testing::CountingGit counting(temp.path() / "counting");

    const auto base = default_base_branch(dir).value();
    const int base_runs = counting.runs();
    const auto status = work_status(dir).value();
    // runs() is a running total, so each step subtracts what came before it: a total of 0 after
    // the base and 2 after the status gives 2 for the status.
    const int status_runs = counting.runs() - base_runs;
    const int before = counting.runs();
    const auto asked = work_status_by_runs(dir).value();
    const int asked_runs = counting.runs() - before;

    EXPECT_EQ(to_json(status).dump(), to_json(asked).dump());
    // Asked only now, when all three counts have been taken, so these further git runs do not
    // disturb them.
    EXPECT_EQ(base, default_base_branch_by_runs(dir).value());
    EXPECT_EQ(status.default_branch, checkout.base);
    if (checkout.git_alone) {
      // git's own runs, the status already read among them.
      EXPECT_EQ(status_runs, asked_runs);
    } else {
      // The status, and the count ahead of a base that is not the upstream.
      EXPECT_EQ(base_runs, 0);
      EXPECT_LE(status_runs, 2);
    }
  }
}

// A status run that fails (a damaged index: git status exits 128) leaves
// only the count of entries unknown: both roads still name the branch, its
// upstream and both counts as they stood before the damage.
TEST(StatusAsGitAnswers, AFailingStatusRunStillNamesTheBranchAndItsCounts) {
  for (const auto& checkout : checkouts()) {
    SCOPED_TRACE(checkout.name);
    quorvel::testing::TempDir temp;
    const fs::path dir = shaped(checkout, temp.path());
    const testing::ScopedVariables environment(variables_of(checkout, temp.path()));
    // In a linked worktree this is the worktree's own git folder, the one with its index. Joining
    // ".git/index" to dir would fail there and in a folder below the root.
    const auto git_dir = run_git(dir, {"rev-parse", "--absolute-git-dir"}).value();
    if (!git_dir) continue;  // no repository, no index
    // Has to be read before the damage; afterwards only the dirty count may differ, and an unknown
    // count is given as 0.
    WorkStatus expected = work_status_by_runs(dir).value();
    expected.dirty = 0;
    write_file(fs::path(std::string(text::trim(*git_dir))) / "index", "DIRC not an index");
    // Proves that the damage took effect. In a clean checkout the dirty count is 0 anyway, so the
    // comparisons below could pass over a healthy index.
    ASSERT_FALSE(run_git(dir, {"status", "--porcelain"}).value());

    EXPECT_EQ(to_json(work_status(dir).value()).dump(), to_json(expected).dump());
    EXPECT_EQ(to_json(work_status_by_runs(dir).value()).dump(), to_json(expected).dump());
  }
}

}  // namespace
}  // namespace quorvel::git
