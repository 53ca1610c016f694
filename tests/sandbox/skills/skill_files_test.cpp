#include "sandbox/skills/skill_files.h"

#include <gtest/gtest.h>

#include "put_file.h"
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
  fs::create_symlink(dir / "elsewhere", skills / "a-linked");
  fs::create_directories(skills / "c-no-file");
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
  EXPECT_FALSE(is_skill_text(std::string("a\0b", 3)));
  EXPECT_FALSE(is_skill_text("\xFF"));
  EXPECT_TRUE(is_skill_text("caf\xC3\xA9"));
}

TEST(SkillFiles, ReadsTopLevelFrontMatterValues) {
  struct Case {
    std::string front;
    FrontMatterShape shape;
    bool present;
    std::optional<std::string> scalar;
  };
  const std::vector<Case> cases = {
      {"client: true", FrontMatterShape::kMapping, true, "true"},
      {"name: x\nclient: !!bool false # why", FrontMatterShape::kMapping, true, "false"},
      {"name: x\nmeta:\n  client: true", FrontMatterShape::kMapping, false, std::nullopt},
      {"# only a comment\n", FrontMatterShape::kEmpty, false, std::nullopt},
      {"- a\n- b", FrontMatterShape::kOther, false, std::nullopt},
      {"just words", FrontMatterShape::kOther, false, std::nullopt},
      {"name: x\nbroken line", FrontMatterShape::kInvalid, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto value = front_matter_value(c.front, "client");
    EXPECT_EQ(value.shape, c.shape) << c.front;
    EXPECT_EQ(value.present, c.present) << c.front;
    EXPECT_EQ(value.scalar, c.scalar) << c.front;
  }
}

}  // namespace
}  // namespace quorvel::sandbox
