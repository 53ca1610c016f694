/*
 * Covers the helpers that find skill folders, split SKILL.md into front matter and body, and work
 * out a skill's name. list_skill_dirs decides which folders count, split_skill_frontmatter
 * normalises the text, and the name readers fall back to the folder's name when the front matter
 * gives no usable string. The last test runs the same texts through several readers, since a skill
 * must have one name whether it is read from disk, from a FileTree or for the summary list.
 */
#include "sandbox/skills/skill_files.h"

#include <gtest/gtest.h>

#include <set>

#include "harness/skill_summary.h"
#include "put_file.h"
#include "sandbox/cloudflare/home_files.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(SkillFiles, ListsDirectoriesAndLinksHoldingARegularSkillFile) {
  TempDir dir;
  const auto skills = dir / "skills";
  put(skills / "b-real" / "SKILL.md", "---\nname: b\n---\nbody");
  put(dir / "elsewhere" / "SKILL.md", "x");
  // A link counts like a folder, even when its target lies outside the skills folder, and is
  // listed by the link's own name.
  fs::create_symlink(dir / "elsewhere", skills / "a-linked");
  fs::create_directories(skills / "c-no-file");
  // Here SKILL.md exists but is itself a directory, so checking for existence alone would list
  // this folder wrongly.
  fs::create_directories(skills / "d-file-is-dir" / "SKILL.md");
  put(skills / "loose.md", "not a skill");
  EXPECT_EQ(list_skill_dirs(skills), (std::vector<std::string>{"a-linked", "b-real"}));
  EXPECT_TRUE(list_skill_dirs(dir / "missing").empty());
}

TEST(SkillFiles, SplitsFrontMatter) {
  struct Case {
    std::string text;
    bool has_parts;
    std::string front;
    std::string body;
  };
  // Leading byte order marks are dropped, even two of them, CRLF becomes LF and the body is
  // trimmed. The closing marker needs just a line that starts with three dashes: "----more" closes
  // the block, and its fourth dash stays in the body as "-more".
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\r\nname: x\r\n---\r\n\r\nBody\r\n", true, "name: x", "Body"},
      {"---\n---\n  rest  \n", true, "", "rest"},
      {"---\nname: x\nno close", false, "", ""},
      {"plain text", false, "", ""},
      {"---\na: 1\n----more\nbody", true, "a: 1", "-more\nbody"},
  };
  for (const auto& c : cases) {
    const auto split = split_skill_frontmatter(c.text);
    ASSERT_EQ(split.parts.has_value(), c.has_parts) << c.text;
    if (c.has_parts) {
      EXPECT_EQ(split.parts->first, c.front) << c.text;
      EXPECT_EQ(split.parts->second, c.body) << c.text;
    }
  }
  // The text is normalised even when there are no parts to return, and a lone carriage return
  // becomes a line feed too.
  EXPECT_EQ(split_skill_frontmatter("---\r\nname: x\rno close").normalised,
            "---\nname: x\nno close");
}

TEST(SkillFiles, NamesComeFromFrontMatterAndTheFirstDirectoryKeepsADuplicate) {
  TempDir dir;
  put(dir / "alpha" / "SKILL.md", "---\nname: shared\n---\n");
  put(dir / "beta" / "SKILL.md", "---\nname: \"shared\"\n---\n");
  put(dir / "gamma" / "SKILL.md", "---\ndescription: none\n---\n");
  put(dir / "delta" / "SKILL.md", "---\nname: true\n---\n");
  const auto map = skill_dirs_by_name(dir.path());
  // "alpha" comes before "beta" in name order and keeps "shared", so beta gets no entry, not even
  // under its folder name. delta's true is a YAML boolean, not a string, and falls back to the
  // folder.
  EXPECT_EQ(map, (SkillNameMap{{"shared", "alpha"}, {"gamma", "gamma"}, {"delta", "delta"}}));
}

TEST(SkillFiles, GeneratedNeedsBothPrefixAndMarker) {
  TempDir dir;
  put(dir / "quorvel-flow" / "SKILL.md", "x <!-- generated-by: quorvel --> y");
  put(dir / "quorvel-own" / "SKILL.md", "mine");
  put(dir / "other" / "SKILL.md", "<!-- generated-by: quorvel -->");
  EXPECT_TRUE(is_generated_skill_dir(dir.path(), "quorvel-flow"));
  EXPECT_FALSE(is_generated_skill_dir(dir.path(), "quorvel-own"));
  EXPECT_FALSE(is_generated_skill_dir(dir.path(), "other"));
  // The explicit length keeps the NUL byte in the string. A NUL makes content non-text, and so
  // does 0xFF, which never occurs in valid UTF-8.
  EXPECT_FALSE(is_skill_text(std::string("a\0b", 3)));
  EXPECT_FALSE(is_skill_text("\xFF"));
  EXPECT_TRUE(is_skill_text("caf\xC3\xA9"));
}

// Every reader of a skill's name gives the same one: the folder's rules, the
// list the interface shows, and the skills a cloud task carried.
TEST(SkillFiles, EveryReaderNamesASkillByTheYamlRule) {
  struct Case {
    std::string text;
    std::string name;  // "" for the folder's name
    // "same" marks the cases where the summary list agrees with the other readers. Only the quoted
    // name with outer spaces sets a value of its own.
    std::string listed = "same";
  };
  // "name:x" has no space after the colon, so YAML sees no mapping there. "broken line" makes the
  // whole block invalid, which also discards the good name line above it.
  const std::vector<Case> cases = {
      {"---\nname: deploy # the tool\n---\nbody", "deploy"},
      {"\xEF\xBB\xBF---\nname: deploy\n---\nbody", "deploy"},
      {"---\nname: null\n---\nbody", ""},
      {"---\rname: deploy\rdescription: d\r---\rbody", "deploy"},
      {"---\n\"name\": deploy\n---\nbody", "deploy"},
      {"---\nname:x\n---\nbody", ""},
      {"---\nname: 123\n---\nbody", ""},
      {"---\nname: true\n---\nbody", ""},
      // The folder's rule keeps a quoted name as written; the list trims it.
      {"---\nname: \" deploy \"\n---\nbody", " deploy ", "deploy"},
      {"---\nname: deploy\nbroken line\n---\nbody", ""},
      {"no front matter", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    put(dir / "folder" / "SKILL.md", c.text);
    const std::string expected = c.name.empty() ? "folder" : c.name;
    EXPECT_EQ(skill_name_from_frontmatter("folder", c.text), expected);
    EXPECT_EQ(skill_dirs_by_name(dir.path()), (SkillNameMap{{expected, "folder"}}));
    FileTree home;
    home.insert(text_file(".agents/skills/folder/SKILL.md", c.text));
    EXPECT_EQ(carried_skill_names(home), (std::set<std::string>{expected}));
    const auto rows = harness::read_skill_summary(dir.path());
    // Has to be an ASSERT, because rows[0] is read next.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, c.listed == "same" ? expected : c.listed);
  }
}

}  // namespace
}  // namespace quorvel::sandbox
