/*
 * Checks the questions asked of a repository (commits, current and default branch), the parsers
 * behind branch listings, and the stamp that identifies a checkout. The query tests build real
 * repositories, and the parser tests pass literal text. The queries keep two outcomes apart:
 * value() requires that the question could be asked, and an empty optional inside it means there
 * is no such thing. The stamp tests change one thing at a time and check whether the stamp
 * follows.
 */
#include "git/queries.h"

#include <gtest/gtest.h>

#include "git_fixture.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;
using testing::git;

// Takes off only trailing newlines, so that git's output can be compared with a bare object id.
std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(GitQueries, ResolveCommitAndCurrentBranch) {
  TempDir temp;
  const fs::path repo = temp / "repo";
  testing::init_repository(repo);
  const std::string head = trimmed(git(repo, {"rev-parse", "HEAD"}));
  git(repo, {"tag", "-a", "v1", "-m", "annotated"});
  EXPECT_EQ(resolve_commit(repo, "v1").value(), head);
  // rev-parse gives the id of the tag object itself, which shows that resolve_commit followed the
  // tag to its commit.
  EXPECT_NE(trimmed(git(repo, {"rev-parse", "v1"})), head);
  EXPECT_EQ(resolve_commit(repo, "main").value(), head);
  EXPECT_EQ(resolve_commit(repo, "HEAD").value(), head);
  EXPECT_EQ(resolve_commit(repo, "nope").value(), std::nullopt);
  // A name that looks like an option resolves to nothing; passed on as an option, --all would list
  // every ref.
  EXPECT_EQ(resolve_commit(repo, "--all").value(), std::nullopt);
  EXPECT_EQ(resolve_commit(temp / "missing", "HEAD").value(), std::nullopt);

  EXPECT_EQ(git_current_branch(repo).value(), "main");
  git(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(git_current_branch(repo).value(), std::nullopt);
  git(repo, {"checkout", "-q", "--orphan", "unborn"});
  // HEAD still names a branch here although no commit exists on it, unlike the detached case
  // above.
  EXPECT_EQ(git_current_branch(repo).value(), "unborn");
  EXPECT_EQ(git_current_branch(temp.path()).value(), std::nullopt);
}

TEST(GitQueries, DefaultBaseBranchPrefersOriginHeadThenMainThenMaster) {
  TempDir temp;
  const fs::path repo = temp / "repo";
  testing::init_repository(repo);
  // A local main exists, but only branches of origin count as a default base.
  EXPECT_EQ(default_base_branch(repo).value(), std::nullopt);
  // Each step adds a ref that ranks higher and leaves the earlier ones in place, so every answer
  // shows a preference and not merely the only choice.
  git(repo, {"update-ref", "refs/remotes/origin/master", "HEAD"});
  EXPECT_EQ(default_base_branch(repo).value(), "origin/master");
  git(repo, {"update-ref", "refs/remotes/origin/main", "HEAD"});
  EXPECT_EQ(default_base_branch(repo).value(), "origin/main");
  git(repo, {"update-ref", "refs/remotes/origin/trunk", "HEAD"});
  git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk"});
  EXPECT_EQ(default_base_branch(repo).value(), "origin/trunk");
}

TEST(GitParsers, CountsNonBlankLines) {
  EXPECT_EQ(count_nonblank_lines("a\n\n  \nb"), 2u);
  // With CRLF input a line holding only "\r" or spaces and "\r" is still blank, which leaves a and
  // b.
  EXPECT_EQ(count_nonblank_lines("a\r\n\r\n  \r\nb\r\n"), 2u);
  EXPECT_EQ(count_nonblank_lines(""), 0u);
  EXPECT_EQ(count_nonblank_lines("\n\n"), 0u);
  EXPECT_EQ(count_nonblank_lines(" M a.txt\n?? b.txt\n"), 2u);
}

TEST(GitParsers, BranchWorktreeLines) {
  using namespace std::string_literals;
  // A line is a name, a NUL and a worktree path, each trimmed. A missing NUL, or nothing but
  // spaces after it, means no worktree.
  const std::vector<std::pair<std::string, BranchWorktreeLine>> cases = {
      {"main\0/work/repo"s, {"main", "/work/repo"}}, {" feature \0  /w t \r"s, {"feature", "/w t"}},
      {"lonely\0"s, {"lonely", std::nullopt}},       {"plain"s, {"plain", std::nullopt}},
      {"gap\0   "s, {"gap", std::nullopt}},
  };
  for (const auto& [line, expected] : cases) {
    const auto parsed = parse_branch_worktree_line(line);
    EXPECT_EQ(parsed.name, expected.name);
    EXPECT_EQ(parsed.worktree, expected.worktree) << expected.name;
  }

  TempDir temp;
  fs::create_directories(temp / "there");
  // Five records: main in the existing folder, free with no worktree, one without a name that must
  // be dropped, here in an existing folder and gone in a deleted one.
  const std::string output = "main\0"s + temp.path().string() + "\nfree\0\n\0/x\nhere\0"s +
                             (temp / "there").string() + "\ngone\0"s + (temp / "deleted").string() +
                             "\n";
  EXPECT_EQ(local_branch_names(output), (std::vector<std::string>{"main", "free", "here", "gone"}));
  // The current branch is left out, and the last member tells whether the folder still exists.
  EXPECT_EQ(branches_checked_out_elsewhere(output, std::string("main")),
            (std::vector<BranchCheckout>{{"here", (temp / "there").string(), true},
                                         {"gone", (temp / "deleted").string(), false}}));
  // With no current branch nothing is left out: main, here and gone count, while free has no
  // worktree.
  EXPECT_EQ(branches_checked_out_elsewhere(output, std::nullopt).size(), 3u);
}

TEST(CheckoutStamp, FollowsTheGitEntryAndItsConfiguration) {
  TempDir temp;
  const fs::path repo = temp / "repo";
  testing::init_repository(repo);
  const auto stamp = checkout_stamp(repo);
  ASSERT_TRUE(stamp);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(stamp->rfind("dir:", 0), 0u) << *stamp;
  write_file(repo / "a.txt", "changed\n");
  write_file(repo / ".git" / "description", "other\n");
  // Neither a tracked file nor another file inside .git may move the stamp, or ordinary work would
  // keep invalidating whatever is stored under it.
  EXPECT_EQ(checkout_stamp(repo), stamp);
  // Rewritten by rename: a new inode.
  write_file(repo / ".git" / "config.new", quorvel::testing::read_file(repo / ".git" / "config"));
  // The contents are identical, so only the file's identity and times can tell the two apart.
  fs::rename(repo / ".git" / "config.new", repo / ".git" / "config");
  const auto rewritten = checkout_stamp(repo);
  EXPECT_NE(rewritten, stamp);
  fs::remove(repo / ".git" / "config");
  const auto without_config = checkout_stamp(repo);
  ASSERT_TRUE(without_config);
  // A missing configuration leaves its part of the stamp empty instead of making the stamp fail.
  EXPECT_EQ(without_config->back(), ':');
  EXPECT_EQ(checkout_stamp(temp.path()), std::nullopt);
  EXPECT_EQ(checkout_stamp(temp / "missing"), std::nullopt);
}

TEST(CheckoutStamp, AGitFileUpToFourKilobytes) {
  TempDir temp;
  const fs::path dir = temp / "linked";
  fs::create_directories(dir);
  write_file(dir / ".git", "gitdir: /somewhere/else\n");
  const auto stamp = checkout_stamp(dir);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->rfind("file:", 0), 0u);
  // For a .git file the text itself is part of the stamp, so pointing it at another repository
  // changes the stamp.
  EXPECT_NE(stamp->find(":gitdir: /somewhere/else\n"), std::string::npos);

  // 4096 bytes is the largest size accepted; one more gives no stamp.
  write_file(dir / ".git", std::string(4096, 'x'));
  EXPECT_TRUE(checkout_stamp(dir));
  write_file(dir / ".git", std::string(4097, 'x'));
  EXPECT_EQ(checkout_stamp(dir), std::nullopt);
  write_file(dir / ".git", "gitdir: \xff\xfe\n");
  EXPECT_EQ(checkout_stamp(dir), std::nullopt);
  fs::remove(dir / ".git");
  write_file(temp / "target", "gitdir: x\n");
  // The target holds valid text, so the link alone is the reason for refusal.
  fs::create_symlink(temp / "target", dir / ".git");
  EXPECT_EQ(checkout_stamp(dir), std::nullopt);
}

}  // namespace
}  // namespace quorvel::git
