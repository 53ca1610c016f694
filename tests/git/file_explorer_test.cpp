// The files panel's listing on real folders: folders first, case-blind
// order, the entry ".git" left out, links followed for "dir", and the
// repository's ignore rules (its own, a parent folder's, info/exclude).
#include "git/file_explorer.h"

#include <gtest/gtest.h>

#include "git_fixture.h"
#include "testing/temp_dir.h"

namespace quorvel::git {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> listing(const fs::path& dir) {
  auto entries = list_dir_with_ignores(dir);
  EXPECT_TRUE(entries) << entries.error().text();
  std::vector<std::string> out;
  if (!entries) return out;
  for (const auto& e : *entries)
    out.push_back(e.name + (e.dir ? "/" : "") + (e.ignored ? " (ignored)" : ""));
  return out;
}

TEST(FileExplorer, FoldersFirstCaseBlindAndLinksFollowed) {
  quorvel::testing::TempDir dir;
  for (auto name : {"b", "A", "a.txt", ".gitignore"}) quorvel::testing::write_file(dir / name, "x");
  for (auto name : {"Z", "c", ".git"}) fs::create_directories(dir / name);
  fs::create_directory_symlink(dir / "c", dir / "to-c");
  fs::create_symlink(dir / "nowhere", dir / "broken");
  // Outside a repository (a ".git" folder here is only a folder's name, but
  // never listed) nothing is marked ignored, whatever .gitignore says.
  quorvel::testing::write_file(dir / ".gitignore", "b\n");
  fs::remove_all(dir / ".git");
  fs::create_directories(dir / ".git-not");
  EXPECT_EQ(listing(dir.path()),
            (std::vector<std::string>{".git-not/", "c/", "to-c/", "Z/", ".gitignore", "A", "a.txt",
                                      "b", "broken"}));

  EXPECT_EQ(path_kind(dir / "to-c"), "dir");
  EXPECT_EQ(path_kind(dir / "broken"), "missing");
  EXPECT_EQ(path_kind(dir / "b"), "file");
  auto refused = list_dir_with_ignores(dir / "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Not a directory (os error 20)");
  EXPECT_EQ(list_dir_with_ignores(dir / "absent").error().text(),
            "No such file or directory (os error 2)");
}

TEST(FileExplorer, TheRepositorysIgnoreRulesMarkEntries) {
  quorvel::testing::TempDir repo;
  testing::init_repository(repo.path());
  for (auto name : {"node_modules", "src/generated", "src/lib", ".github", ".git/info"})
    fs::create_directories(repo / name);
  quorvel::testing::write_file(repo / ".gitignore", "node_modules/\n*.log\nout/\n");
  quorvel::testing::write_file(repo / "src" / ".gitignore", "generated/\n");
  quorvel::testing::write_file(repo / ".git" / "info" / "exclude", "secret.txt\n");
  for (auto name : {"debug.log", ".env", "secret.txt", "src/main.js", "src/lib/deep.log"})
    quorvel::testing::write_file(repo / name, "x");
  // A link to a folder is no folder to git's "out/": git check-ignore keeps it.
  fs::create_directory_symlink(repo / "src", repo / "out");

  EXPECT_EQ(listing(repo.path()),
            (std::vector<std::string>{".github/", "node_modules/ (ignored)", "out/", "src/", ".env",
                                      ".gitignore", "a.txt", "debug.log (ignored)",
                                      "secret.txt (ignored)"}));
  // A rule of a folder between the listed one and the root applies below it.
  EXPECT_EQ(listing(repo / "src"),
            (std::vector<std::string>{"generated/ (ignored)", "lib/", ".gitignore", "main.js"}));
  EXPECT_EQ(listing(repo / "src" / "lib"), (std::vector<std::string>{"deep.log (ignored)"}));
}

}  // namespace
}  // namespace quorvel::git
