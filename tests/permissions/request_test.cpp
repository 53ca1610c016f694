/*
 * Pins how tool names, paths and permission answers become text that can be compared or shown. The
 * path tests differ in what they touch: resolve_against is checked on text alone, while the
 * containment test builds a real folder and a link, because resolve_path and path_is_within follow
 * links on disk. home_relative_path receives the home folder as an argument, so its cases give the
 * same result on any machine.
 */
#include "permissions/request.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "permissions/rule.h"
#include "testing/temp_dir.h"

namespace quorvel::permissions {
namespace {

namespace fs = std::filesystem;

TEST(McpToolName, ServerEndsAtTheFirstSeparator) {
  auto github = parse_mcp_tool_name("mcp__github__create_issue");
  ASSERT_TRUE(github);
  EXPECT_EQ(github->server, "github");
  EXPECT_EQ(github->tool, "create_issue");
  auto nested = parse_mcp_tool_name("mcp__a__b__c");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->server, "a");
  EXPECT_EQ(nested->tool, "b__c");
  // Each name lacks one part of the form: no second separator, an empty server, an empty tool, no
  // prefix at all, or a prefix with a single underscore.
  for (const char* name : {"mcp__github", "mcp____x", "mcp__x__", "bash", "mcp_x__y"}) {
    EXPECT_FALSE(parse_mcp_tool_name(name)) << name;
  }
}

TEST(ResolveAgainst, NormalisesLexically) {
  const std::string home = *home_folder();
  // An absolute text replaces the base, so "/.." gives "/" and not "/a". Climbing four levels from
  // a base of two also stops at the root. The tilde expands alone or before a slash; "~other"
  // stays an ordinary folder name below the base.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/a/b", "../x", "/a/x"},
      {"/a/b", "/..", "/"},
      {"/a/b", "", "/a/b"},
      {"/a/b", "./c//d/", "/a/b/c/d"},
      {"/a/b", "../../../..", "/"},
      {"/a/b", "~", home},
      {"/a/b", "~/notes", home + "/notes"},
      {"/a/b", "~other/x", "/a/b/~other/x"},
  };
  for (const auto& [base, text, expected] : cases) {
    EXPECT_EQ(resolve_against(base, text), expected) << base << " + " << text;
  }
}

TEST(PathIsWithin, ComparesResolvedComponents) {
  testing::TempDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const std::string root = dir.path().string();
  EXPECT_TRUE(path_is_within(root + "/a", root + "/a"));
  // "/a/b" is a textual prefix of "/a/bc", so a plain string comparison would wrongly accept this
  // pair.
  EXPECT_FALSE(path_is_within("/a/bc", "/a/b"));
  EXPECT_TRUE(path_is_within("/a/b/c", "/a/b/"));
  // A file that does not exist yet, reached through a link, lies in the link's target.
  EXPECT_EQ(resolve_path(root + "/link/sub/new.txt"),
            fs::canonical(dir / "real").string() + "/sub/new.txt");
  EXPECT_TRUE(path_is_within(root + "/link/sub/new.txt", root + "/real"));
  // A relative path is not within an absolute root, even where the names match.
  EXPECT_FALSE(path_is_within("relative/x", "/relative"));
}

TEST(HomeRelativePath, OnlyTheHomeFolderAndBelow) {
  const std::optional<std::string> home = "/home/ann";
  EXPECT_EQ(home_relative_path("/home/ann", home), "~");
  EXPECT_EQ(home_relative_path("/home/ann/src/x", home), "~/src/x");
  // The match must end at a component boundary: "ann2" starts with "ann" but is another folder, so
  // the path comes back unshortened.
  EXPECT_EQ(home_relative_path("/home/ann2/x", home), "/home/ann2/x");
  EXPECT_EQ(home_relative_path("/srv/x", home), "/srv/x");
  EXPECT_EQ(home_relative_path("/home/ann/x", std::nullopt), "/home/ann/x");
}

TEST(Answers, BlockedSentencesAreWrappedOnce) {
  EXPECT_EQ(allow_answer(Allow{"a read-only command", std::nullopt}), "Allow: a read-only command");
  EXPECT_EQ(blocked_answer("bash", Blocked{"plan mode runs only read-only commands"}),
            "Blocked: quorvel blocked bash: plan mode runs only read-only commands");
  // The reason already starts with the sentence that would be put in front, so just "Blocked: " is
  // added. Without that check the user would read the prefix twice.
  EXPECT_EQ(blocked_answer("write", Blocked{"quorvel blocked write: x"}),
            "Blocked: quorvel blocked write: x");
}

}  // namespace
}  // namespace quorvel::permissions
