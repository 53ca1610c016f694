/*
 * Checks when the lookup of a repository's top level is answered from its cache, by counting how
 * often git is started. A folder with a .git entry of its own is cached under its checkout stamp;
 * subfolders, folders outside a repository and folders without a stamp ask git each time. The
 * counts are cumulative, so the order of the calls matters.
 */
#include "git/repository_root.h"

#include <gtest/gtest.h>

#include "git_fixture.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::TempDir;

TEST(RepositoryRoot, CachesTopLevelsByTheirStampAndAsksGitForEverythingElse) {
  TempDir temp;
  const fs::path repo = fs::canonical(temp.path()) / "repo";
  testing::init_repository(repo);
  fs::create_directories(repo / "sub");
  fs::create_directories(temp / "plain");
  // Installed after the repository is set up, so the counts start with the lookups.
  testing::CountingGit counting(temp / "counting");

  EXPECT_EQ(repository_root(repo.string()), repo.string());
  EXPECT_EQ(counting.runs(), 1);
  EXPECT_EQ(repository_root(repo.string()), repo.string());
  EXPECT_EQ(counting.runs(), 1);

  // Below the top level: no .git entry of its own, so never cached.
  EXPECT_EQ(repository_root((repo / "sub").string()), repo.string());
  EXPECT_EQ(repository_root((repo / "sub").string()), repo.string());
  // One run for the top level and two for the subfolder.
  EXPECT_EQ(counting.runs(), 3);

  for (int i = 0; i < 2; ++i) {
    const auto outside = repository_root((temp / "plain").string());
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().text(), kNotARepository);
  }
  // A failure is not remembered either, which adds two runs. The folder could become a repository
  // later.
  EXPECT_EQ(counting.runs(), 5);

  // Another checkout replaces the first at the same path.
  fs::rename(repo, temp / "old");
  testing::init_repository(repo);
  // Taken after the second init, so that any runs needed for the setup are not counted as lookups.
  const int before = counting.runs();
  EXPECT_EQ(repository_root(repo.string()), repo.string());
  // The path is the same but the stamp is not, so the stored answer is not used.
  EXPECT_EQ(counting.runs(), before + 1);
}

TEST(RepositoryRoot, LinkedWorktreesAreCachedByTheirGitFile) {
  TempDir temp;
  const fs::path root = fs::canonical(temp.path());
  testing::init_repository(root / "repo");
  // In a linked worktree .git is a file, so this takes the other form of the stamp.
  testing::git(root / "repo", {"worktree", "add", "-q", "-b", "side", (root / "side").string()});
  testing::CountingGit counting(temp / "counting");
  EXPECT_EQ(repository_root((root / "side").string()), (root / "side").string());
  EXPECT_EQ(repository_root((root / "side").string()), (root / "side").string());
  EXPECT_EQ(counting.runs(), 1);

  // A .git file over 4096 bytes has no stamp: git runs every time (and fails).
  fs::create_directories(root / "big");
  quorvel::testing::write_file(root / "big" / ".git", std::string(4097, 'x'));
  EXPECT_FALSE(repository_root((root / "big").string()));
  EXPECT_FALSE(repository_root((root / "big").string()));
  EXPECT_EQ(counting.runs(), 3);
}

}  // namespace
}  // namespace quorvel::git
