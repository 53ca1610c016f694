#include "git/working_status.h"

#include <gtest/gtest.h>

#include "../git_fixture.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using testing::git;

TEST(WorkStatusParts, CountsAndBaseNames) {
  EXPECT_EQ(parse_count(" 12\n"), 12u);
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
    git(repo(), {"commit", "-q", "--allow-empty", "-m", message});
  }
};

TEST_F(WorkStatusTest, OutsideARepositoryEverythingIsEmpty) {
  EXPECT_EQ(
      to_json(work_status(temp_.path()).value()).dump(),
      R"({"dirty":0,"branch":null,"upstream":null,"ahead":0,"defaultBranch":null,"aheadOfBase":null,"hasOrigin":false,"onOrigin":false})");
}

TEST_F(WorkStatusTest, BranchWithUpstreamAndDefaultBase) {
  testing::init_repository(repo());
  git(repo(), {"remote", "add", "origin", (temp_.path() / "nowhere").string()});
  git(repo(), {"update-ref", "refs/remotes/origin/main", "HEAD"});
  git(repo(), {"update-ref", "refs/remotes/origin/feature", "HEAD"});
  git(repo(), {"checkout", "-q", "-b", "feature"});
  git(repo(), {"branch", "-q", "--set-upstream-to=origin/feature"});
  commit("one");
  commit("two");
  quorvel::testing::write_file(repo() / "a.txt", "changed\n");
  quorvel::testing::write_file(repo() / "new.txt", "new\n");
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
  testing::FakeGit fake(
      temp_.path(),
      "case \"$*\" in *@{u}..HEAD*) echo 5; exit 0;; *@{u}*) echo origin/x; exit 0;; esac\n"
      "exec /usr/bin/git \"$@\"\n");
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
                        "\"status --porcelain\") printf ' M a\\n\\n?? b\\r\\n'; exit 0;; esac\n"
                        "exec /usr/bin/git \"$@\"\n");
  auto status = work_status(repo()).value();
  EXPECT_EQ(status.upstream, "origin/main");
  EXPECT_EQ(status.ahead, 0u);
  EXPECT_EQ(status.dirty, 2u);
  EXPECT_EQ(status.default_branch, "main");
  EXPECT_EQ(status.ahead_of_base, std::nullopt);
}

}  // namespace
}  // namespace quorvel::git
