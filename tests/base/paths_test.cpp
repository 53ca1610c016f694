// The shared path rules: one table per rule, and the home folder's order of
// sources.
#include "base/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quorvel::paths {
namespace {

TEST(Paths, IsWithinComparesWholeComponents) {
  // The comparison is by text, component by component. /a/bc starts with the characters of /a/b
  // but is another folder, and ".." is not resolved: /a/.. contains /a/../x and not /a/x.
  struct Case {
    const char* root;
    const char* path;
    bool within;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b", "/a/b/c", true},
      {"/a/b/", "/a//b/./c", true},
      {"/a/b", "/a/bc", false},
      {"/a/bc", "/a/b", false},
      {"/a/b/c", "/a/b", false},
      {"/", "/anything", true},
      {"a/b", "/a/b", false},
      {"/a/b", "a/b/c", false},
      {"/a/..", "/a/../x", true},
      {"/a/..", "/a/x", false},
      {"", "", true},
      // A link's target in a sibling tree under the same name.
      {"/srv/repo", "/srv/other/repo/AGENTS.md", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_within(c.root, c.path), c.within) << c.root << " ~ " << c.path;
    // The same path is the one that lies within the other both ways.
    EXPECT_EQ(is_same_path(c.root, c.path), c.within && is_within(c.path, c.root))
        << c.root << " = " << c.path;
  }
  // A trailing slash and a "." component do not count, but an absolute path and a relative one
  // stay different.
  EXPECT_TRUE(is_same_path("/a/b/", "/a/./b"));
  EXPECT_FALSE(is_same_path("/a/b", "a/b"));
}

TEST(Paths, JoinInsideRefusesWhatLeavesTheRoot) {
  const std::filesystem::path root = "/data/root";
  // Names that merely begin or end with two dots are ordinary names, and doubled slashes and "."
  // are dropped from the result.
  const std::pair<std::string, const char*> joined[] = {
      {"a", "/data/root/a"},
      {"a/b", "/data/root/a/b"},
      {"a//./b/", "/data/root/a/b"},
      {"..a/b..", "/data/root/..a/b.."},
  };
  for (const auto& [relative, expected] : joined) {
    auto got = join_inside(root, relative);
    ASSERT_TRUE(got) << relative << ": " << got.error().text();
    EXPECT_EQ(got->string(), expected);
  }
  // Besides paths that climb out, those that name the root itself are refused: the empty one, "."
  // and "a/..". The explicit length 3 keeps the NUL, where a plain literal would end.
  const std::string refused[] = {"",          ".",    "/etc/passwd",         "..",
                                 "a/../../b", "a/..", std::string("a\0b", 3)};
  for (const auto& relative : refused) {
    auto got = join_inside(root, relative);
    EXPECT_FALSE(got) << relative;
  }
  // a/../b would land inside the root once resolved, but it is refused all the same.
  EXPECT_EQ(join_inside(root, "a/../b").error().text(), "the path a/../b leaves its folder");
}

TEST(Paths, SingleComponentsAndLastComponents) {
  // A dot followed by a space is a name like others; only the exact "." and ".." are special.
  for (std::string name : {"a", "a.b", "..a", ". ", "-"}) {
    EXPECT_TRUE(is_single_component(name)) << name;
  }
  const std::string refused[] = {"", ".", "..", "a/b", "/", std::string("a\0", 2)};
  for (const std::string& name : refused) {
    EXPECT_FALSE(is_single_component(name)) << name;
  }
  // "." is skipped to reach the name before it, while a path ending in ".." has no last name and
  // gives an empty one.
  const std::pair<const char*, const char*> last[] = {
      {"/home/ada/", "ada"},
      {"/home/ada", "ada"},
      {"ada", "ada"},
      {"/a/./", "a"},
      {"/", ""},
      {"", ""},
      {"/a/..", ""},
  };
  for (const auto& [path, expected] : last) EXPECT_EQ(last_component(path), expected) << path;
}

TEST(Paths, UserHomeIsHomeWhenSetElseTheAccountsFolder) {
  const char* saved = std::getenv("HOME");
  // Copied before the first setenv, which may invalidate the pointer getenv returned. The variable
  // belongs to the whole process, so it is put back before the checks that pass the value in.
  const std::string kept = saved ? saved : "";
  ::setenv("HOME", "/tmp/some-home", 1);
  EXPECT_EQ(user_home_dir(), std::filesystem::path("/tmp/some-home"));
  ::setenv("HOME", "", 1);
  // An empty HOME counts as unset, so the answer comes from the account.
  auto account = user_home_dir();
  ASSERT_TRUE(account);
  EXPECT_FALSE(account->empty());
  EXPECT_NE(*account, std::filesystem::path("/tmp/some-home"));
  EXPECT_EQ(account, account_home_dir());
  ::setenv("HOME", kept.c_str(), 1);
  // The same rule with the variable given instead of read.
  EXPECT_EQ(user_home_dir_given("/home/ada"), std::filesystem::path("/home/ada"));
  // Empty and absent are treated alike here too.
  EXPECT_EQ(user_home_dir_given(""), account);
  EXPECT_EQ(user_home_dir_given(std::nullopt), account);
}

}  // namespace
}  // namespace quorvel::paths
