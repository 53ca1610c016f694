// The resource stamp over a small agent folder, project and home: which
// changes it sees, which it must not, and its limits.
#include "harness/resource_stamp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;

class Stamp : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& folder : {agent(), home(), repo()}) fs::create_directories(folder);
    fs::create_directories(root() / ".git");
    testing::write_file(root() / "pi", "#!/bin/sh\n");
  }
  fs::path root() const { return dir_.path(); }
  fs::path agent() const { return root() / "agent"; }
  fs::path home() const { return root() / "home"; }
  fs::path repo() const { return root() / "work" / "repo"; }
  std::optional<std::string> scan() const {
    return scan_agent_resources(root() / "pi", agent(), home(), repo());
  }
  // Whether `change` moves the stamp.
  bool changes(const std::function<void()>& change) {
    auto before = scan();
    EXPECT_TRUE(before);
    change();
    return scan() != before;
  }
  static void put(const fs::path& file, const std::string& text = "x") {
    fs::create_directories(file.parent_path());
    testing::write_file(file, text);
  }

  testing::TempDir dir_;
};

TEST_F(Stamp, SkillsFoldersCountOnlyTheirSkillFileAndTheWalkStopsAtAGitEntry) {
  const fs::path skill = agent() / "skills" / "review";
  put(skill / "SKILL.md", "# review");
  put(skill / "notes.txt", "a");
  put(skill / "deep" / "more.txt", "a");
  EXPECT_FALSE(changes([&] { put(skill / "notes.txt", "changed"); }));
  EXPECT_FALSE(changes([&] { put(skill / "deep" / "more.txt", "changed"); }));
  EXPECT_TRUE(changes([&] { put(skill / "SKILL.md", "# review, longer"); }));
  EXPECT_TRUE(changes([&] { put(skill / "added.txt"); }));  // the folder's own times
  // A folder named SKILL.md is no skill file: the walk goes on below it.
  const fs::path odd = agent() / "skills" / "odd";
  fs::create_directories(odd / "SKILL.md" / "inner");
  put(odd / "SKILL.md" / "inner" / "SKILL.md", "a");
  EXPECT_TRUE(changes([&] { put(odd / "SKILL.md" / "inner" / "SKILL.md", "ab"); }));

  // Above the repository: its parent's skills count until a ".git" is met.
  const fs::path above = root() / "work" / ".agents" / "skills" / "s" / "SKILL.md";
  put(above, "a");
  EXPECT_TRUE(changes([&] { put(above, "ab"); }));
  put(repo() / ".git", "gitdir: /elsewhere\n");  // a worktree's ".git" file
  EXPECT_FALSE(changes([&] { put(above, "abc"); }));
  EXPECT_TRUE(changes([&] { put(repo() / ".agents" / "skills" / "t" / "SKILL.md"); }));
  EXPECT_TRUE(changes([&] { put(home() / ".agents" / "skills" / "h" / "SKILL.md"); }));
}

TEST_F(Stamp, ExtensionTreesSeeRewritesAndRenamesButNotHiddenItemsOrDepthNine) {
  const fs::path extensions = repo() / ".pi" / "extensions";
  put(extensions / "tool.ts", "export default 1;");
  put(extensions / ".cache" / "blob", "a");
  put(extensions / "node_modules" / "dep" / "index.js", "a");
  fs::path deep = extensions;
  for (int i = 1; i <= 9; ++i) deep /= std::to_string(i);
  put(deep / "f", "a");                // in a folder nine below: unseen
  put(deep.parent_path() / "f", "a");  // eight below: seen
  EXPECT_TRUE(changes([&] { put(extensions / "tool.ts", "export default 1;"); }));
  EXPECT_TRUE(changes([&] { fs::rename(extensions / "tool.ts", extensions / "tool2.ts"); }));
  EXPECT_FALSE(changes([&] { put(extensions / ".cache" / "blob", "changed"); }));
  EXPECT_FALSE(changes([&] { put(extensions / "node_modules" / "dep" / "index.js", "changed"); }));
  EXPECT_FALSE(changes([&] { put(deep / "f", "changed"); }));
  EXPECT_TRUE(changes([&] { put(deep.parent_path() / "f", "changed"); }));
  // Each listed folder's ignore files count whether or not they exist.
  EXPECT_TRUE(changes([&] { put(extensions / ".gitignore", "*.log"); }));
}

TEST_F(Stamp, SettingsNameResourcesToFollow) {
  struct Case {
    const char* text;
    fs::path target;
    bool followed;
  };
  const Case cases[] = {
      {"~/shared", home() / "shared", true},
      {"!+-local", agent() / "local", true},
      {"absolute", root() / "absolute", true},  // written as an absolute path below
      {"npm:left-pad", agent() / "npm:left-pad", false},
      {"!!+-", agent(), false},
  };
  for (const auto& c : cases) {
    put(c.target / "file", "a");
    std::string text = std::string(c.text) == "absolute" ? c.target.string() : c.text;
    put(agent() / "settings.json", R"({"packages":[{"source":")" + text + R"("}],"skills":[3]})");
    EXPECT_EQ(changes([&] { put(c.target / "file", "changed"); }), c.followed) << c.text;
  }
  // A FIFO in the project's place of its settings is hashed, never read.
  fs::create_directories(repo() / ".pi");
  ASSERT_EQ(::mkfifo((repo() / ".pi" / "settings.json").c_str(), 0600), 0);
  EXPECT_TRUE(scan());
}

TEST_F(Stamp, MoreThanTwentyThousandEntriesGiveNoStamp) {
  const fs::path extensions = agent() / "extensions";
  fs::create_directories(extensions);
  EXPECT_TRUE(scan());
  for (int i = 0; i < 20'001; ++i) std::ofstream(extensions / ("f" + std::to_string(i)));
  EXPECT_FALSE(scan());
  fs::remove_all(extensions);
}

}  // namespace
}  // namespace quorvel::harness
