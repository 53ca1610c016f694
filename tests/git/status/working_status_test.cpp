/*
 * Checks work_status against real repositories built in a temporary folder, and two small text
 * helpers on their own. Remote branches are made by writing refs under refs/remotes/origin by
 * hand, so no test has to fetch or push. Where git would not give the wanted answer, a FakeGit
 * script answers chosen commands and passes the rest to /usr/bin/git. The last test repeats one
 * comparison through a chain of repository states, each built on the one before, so its steps
 * cannot be reordered.
 */
#include "git/working_status.h"

#include <gtest/gtest.h>

#include "../git_fixture.h"
#include "base/text.h"
#include "git/queries.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using testing::git;

TEST(WorkStatusParts, CountsAndBaseNames) {
  EXPECT_EQ(parse_count(" 12\n"), 12u);
  // 4294967295 is the largest 32-bit unsigned value. One more yields no value rather than wrapping
  // to 0.
  EXPECT_EQ(parse_count("4294967295"), 4294967295u);
  EXPECT_FALSE(parse_count("4294967296"));
  EXPECT_FALSE(parse_count("-1"));
  EXPECT_FALSE(parse_count("3 commits"));
  EXPECT_FALSE(parse_count(""));
  EXPECT_EQ(shown_base_name("origin/main"), "main");
  EXPECT_EQ(shown_base_name("origin/"), "");
  EXPECT_EQ(shown_base_name("upstream/main"), "upstream/main");
}

class WorkStatusTest : public ::testing::Test {
 protected:
  quorvel::testing::TempDir temp_;
  fs::path repo() const { return temp_.path() / "repo"; }
  void commit(const std::string& message) {
    // Empty commits raise the ahead counts without touching a file, so the dirty count stays
    // independent of them.
    git(repo(), {"commit", "-q", "--allow-empty", "-m", message});
  }
};

TEST_F(WorkStatusTest, OutsideARepositoryEverythingIsEmpty) {
  // A folder without a repository is a successful answer, not an error. The dump fixes how
  // unknowns look: ahead is 0, while aheadOfBase is null.
  EXPECT_EQ(
      to_json(work_status(temp_.path()).value()).dump(),
      R"({"dirty":0,"branch":null,"upstream":null,"ahead":0,"defaultBranch":null,"aheadOfBase":null,"hasOrigin":false,"onOrigin":false})");
}

TEST_F(WorkStatusTest, BranchWithUpstreamAndDefaultBase) {
  testing::init_repository(repo());
  git(repo(), {"remote", "add", "origin", (temp_.path() / "nowhere").string()});
  // Both tracking refs stay at the commit that init_repository leaves, so the two commits below
  // put feature 2 ahead of its upstream and 2 ahead of the base.
  git(repo(), {"update-ref", "refs/remotes/origin/main", "HEAD"});
  git(repo(), {"update-ref", "refs/remotes/origin/feature", "HEAD"});
  git(repo(), {"checkout", "-q", "-b", "feature"});
  git(repo(), {"branch", "-q", "--set-upstream-to=origin/feature"});
  commit("one");
  commit("two");
  quorvel::testing::write_file(repo() / "a.txt", "changed\n");
  quorvel::testing::write_file(repo() / "new.txt", "new\n");
  // dirty is 2: the changed a.txt and the untracked new.txt. onOrigin is false here although
  // refs/remotes/origin/feature exists; the same ref makes it true below, once the upstream is
  // unset.
  EXPECT_EQ(
      to_json(work_status(repo()).value()).dump(),
      R"({"dirty":2,"branch":"feature","upstream":"origin/feature","ahead":2,"defaultBranch":"main","aheadOfBase":2,"hasOrigin":true,"onOrigin":false})");

  git(repo(), {"branch", "-q", "--unset-upstream"});
  auto status = work_status(repo()).value();
  EXPECT_EQ(status.upstream, std::nullopt);
  EXPECT_EQ(status.ahead, 0u);
  EXPECT_EQ(status.default_branch, "main");
  EXPECT_EQ(status.ahead_of_base, 2u);
  // Origin has the branch all the same: a push takes it up.
  EXPECT_TRUE(status.on_origin);

  git(repo(), {"checkout", "-q", "-b", "only-here"});
  EXPECT_FALSE(work_status(repo()).value().on_origin);
}

TEST_F(WorkStatusTest, DetachedHeadHasNoBranchEvenWithUpstreamOutput) {
  testing::init_repository(repo());
  git(repo(), {"checkout", "-q", "--detach"});
  // A git that answers the upstream questions anyway.
  testing::FakeGit fake(temp_.path(),
                        "case \"$1\" in status) printf '# branch.oid 1234\\n# branch.head "
                        "(detached)\\n# branch.upstream origin/x\\n# branch.ab +? -?\\n'; exit "
                        "0;;\n rev-list) echo 5; exit 0;; esac\n"
                        "exec /usr/bin/git \"$@\"\n");
  // The fake offers an upstream and a count of 5, and both must be dropped because a detached HEAD
  // has no branch they could belong to.
  auto status = work_status(repo()).value();
  EXPECT_EQ(status.branch, std::nullopt);
  EXPECT_EQ(status.upstream, std::nullopt);
  EXPECT_EQ(status.ahead, 0u);
  EXPECT_EQ(status.default_branch, std::nullopt);
  EXPECT_EQ(status.ahead_of_base, std::nullopt);
}

TEST_F(WorkStatusTest, UnreadableCountsStayEmpty) {
  testing::init_repository(repo());
  git(repo(), {"remote", "add", "origin", (temp_.path() / "nowhere").string()});
  git(repo(), {"update-ref", "refs/remotes/origin/main", "HEAD"});
  git(repo(), {"branch", "-q", "--set-upstream-to=origin/main"});
  testing::FakeGit fake(temp_.path(),
                        "case \"$1 $2\" in \"rev-list --count\") echo 99999999999; exit 0;;\n"
                        "\"status --porcelain=v2\") printf '# branch.oid 1\\n# branch.head main\\n"
                        "# branch.upstream origin/main\\n# branch.ab +99999999999 -0\\n"
                        "1 .M N... 100644 100644 100644 1 1 a\\n\\n? b\\r\\n'; exit 0;; esac\n"
                        "exec /usr/bin/git \"$@\"\n");
  // 99999999999 does not fit in 32 bits, so neither count can be read. ahead then falls back to 0
  // and ahead_of_base to no value, while the names beside them are kept.
  auto status = work_status(repo()).value();
  EXPECT_EQ(status.upstream, "origin/main");
  EXPECT_EQ(status.ahead, 0u);
  // The changed a and the untracked b count; the # header lines and the blank line do not.
  EXPECT_EQ(status.dirty, 2u);
  EXPECT_EQ(status.default_branch, "main");
  EXPECT_EQ(status.ahead_of_base, std::nullopt);
}

// The answers of git's own separate questions: what the status reads from
// its one run must match them.
WorkStatus asked_one_by_one(const fs::path& dir) {
  // A failed run gives no value, while a successful run that printed nothing gives an empty
  // string; callers test for both.
  auto answer = [&dir](const std::vector<std::string>& args) -> std::optional<std::string> {
    auto output = quorvel::testing::run_git_in(dir, args);
    if (!output || !output->success()) return std::nullopt;
    return std::string(text::trim(output->standard_output));
  };
  WorkStatus status;
  // The branch HEAD names, born or not; nothing when detached.
  auto branch = answer({"symbolic-ref", "--short", "--quiet", "HEAD"});
  if (branch && !branch->empty()) {
    status.branch = branch;
    // git fails this question both for a branch without an upstream and for one whose upstream ref
    // was deleted, so either case leaves upstream empty and skips the count.
    if (auto upstream = answer({"rev-parse", "--abbrev-ref", "@{u}"});
        upstream && !upstream->empty()) {
      status.upstream = upstream;
      status.ahead =
          parse_count(answer({"rev-list", "--count", "@{u}..HEAD"}).value_or("")).value_or(0);
    }
  }
  auto porcelain = quorvel::testing::run_git_in(dir, {"status", "--porcelain"});
  status.dirty = count_nonblank_lines(porcelain.value().standard_output);
  return status;
}

TEST_F(WorkStatusTest, OneStatusRunAnswersAsGitsSeparateQuestions) {
  testing::init_repository(repo());
  git(repo(), {"remote", "add", "origin", (temp_.path() / "nowhere").string()});
  git(repo(), {"update-ref", "refs/remotes/origin/main", "HEAD"});
  auto expect_as_asked = [this](const std::string& when) {
    const auto ours = work_status(repo()).value();
    const auto asked = asked_one_by_one(repo());
    EXPECT_EQ(ours.dirty, asked.dirty) << when;
    EXPECT_EQ(ours.branch, asked.branch) << when;
    EXPECT_EQ(ours.upstream, asked.upstream) << when;
    EXPECT_EQ(ours.ahead, asked.ahead) << when;
  };
  expect_as_asked("clean, no upstream");
  // Ten kinds of edit.
  for (const char* name : {"b.txt", "c.txt", "d.txt", "e.txt", "f.txt", "g.txt"})
    quorvel::testing::write_file(repo() / name, std::string(name) + "\n");
  git(repo(), {"add", "."});
  git(repo(), {"commit", "-q", "-m", "files"});
  quorvel::testing::write_file(repo() / "a.txt", "changed\n");
  fs::remove(repo() / "b.txt");
  quorvel::testing::write_file(repo() / "new.txt", "new\n");
  fs::create_directories(repo() / "folder");
  quorvel::testing::write_file(repo() / "folder" / "inside.txt", "inside\n");
  quorvel::testing::write_file(repo() / "staged.txt", "staged\n");
  quorvel::testing::write_file(repo() / "c.txt", "staged change\n");
  quorvel::testing::write_file(repo() / "d.txt", "staged change\n");
  git(repo(), {"add", "staged.txt", "c.txt", "d.txt"});
  quorvel::testing::write_file(repo() / "d.txt", "and changed again\n");
  git(repo(), {"mv", "e.txt", "e-moved.txt"});
  fs::permissions(repo() / "f.txt", fs::perms::owner_exec, fs::perm_options::add);
  // --cached keeps g.txt on disk, so it shows twice, as a staged deletion and as an untracked
  // file. That makes 11 lines from ten edits; d.txt, staged and then changed again, stays one
  // line, as does the new folder.
  git(repo(), {"rm", "-q", "--cached", "g.txt"});
  expect_as_asked("ten kinds of edit");
  EXPECT_EQ(work_status(repo()).value().dirty, 11u);

  git(repo(), {"branch", "-q", "--set-upstream-to=origin/main"});
  expect_as_asked("one ahead of origin/main");
  // The upstream is the default base: one count answers both.
  EXPECT_EQ(work_status(repo()).value().ahead, 1u);
  EXPECT_EQ(work_status(repo()).value().ahead_of_base, 1u);
  git(repo(), {"checkout", "-q", "-b", "local"});
  git(repo(), {"branch", "-q", "--set-upstream-to=main"});
  // This commit also takes in the changes staged above, so the dirty count drops here; the check
  // needs only that both sides agree.
  git(repo(), {"commit", "-q", "--allow-empty", "-m", "on local"});
  expect_as_asked("a local upstream");
  // An upstream whose branch is gone counts as none.
  git(repo(), {"update-ref", "refs/remotes/origin/gone", "HEAD"});
  // git accepts only an existing branch as upstream, so the ref is made first and deleted after;
  // the branch's setting then still names it.
  git(repo(), {"branch", "-q", "--set-upstream-to=origin/gone"});
  git(repo(), {"update-ref", "-d", "refs/remotes/origin/gone"});
  expect_as_asked("a gone upstream");
  EXPECT_EQ(work_status(repo()).value().upstream, std::nullopt);
  // A branch without commits yet is the branch the next commit goes to.
  git(repo(), {"checkout", "-q", "--orphan", "unborn"});
  // HEAD names a branch that has no ref yet, so questions that resolve HEAD to a commit fail,
  // while symbolic-ref still answers.
  expect_as_asked("an unborn branch");
  EXPECT_EQ(work_status(repo()).value().branch, "unborn");
  EXPECT_EQ(work_status_by_runs(repo()).value().branch, "unborn");
}

}  // namespace
}  // namespace quorvel::git
