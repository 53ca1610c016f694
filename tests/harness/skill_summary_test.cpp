// The skills of a folder: front matter as skill files write it (plain,
// quoted and block values, a byte-order mark, CRLF lines), what counts as
// no front matter, and the rows of a real folder (links, unreadable
// entries, the generated marker, the order).
#include "harness/skill_summary.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "harness/agent_files.h"
#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::TempDir;

// A file with the folders above it.
void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  quorvel::testing::write_file(path, content);
}

TEST(SkillFrontMatter, ReadsTheNameAndDescriptionOfAFlatMapping) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
    std::optional<std::string> description;
  } cases[] = {
      {"---\nname: lint\ndescription: Runs the linter.\n---\nbody", "lint", "Runs the linter."},
      {"\xEF\xBB\xBF\xEF\xBB\xBF---  \r\nname:  spaced  \r\n---\r\n", "spaced", std::nullopt},
      {"---\nname: \"quoted: yes\"\ndescription: 'it''s fine' # note\n---\n", "quoted: yes",
       "it's fine"},
      {"---\nname: multi\ndescription: first line\n  second line\n---\n", "multi",
       "first line second line"},
      {"---\nname: lit\ndescription: |\n  one\n  two\n---\n", "lit", "one\ntwo"},
      {"---\nname: fold\ndescription: >-\n  one\n  two\n\n  three\n---\n", "fold",
       "one two\nthree"},
      // Only text counts: a number, a list, a nested mapping.
      {"---\nname: 42\ndescription: [a, b]\n---\n", std::nullopt, std::nullopt},
      {"---\nname: nested\ndescription:\n  short: x\n# comment\nlicense: MIT\n---\n", "nested",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto front = read_skill_front_matter(c.text);
    ASSERT_TRUE(front) << c.text;
    EXPECT_EQ(front->name, c.name) << c.text;
    EXPECT_EQ(front->description, c.description) << c.text;
  }
}

TEST(SkillFrontMatter, NoneWithoutBothFencesOrWhenTheBlockIsNoMapping) {
  for (const char* text : {
           "name: x\n---\n",                                // text before the fence
           "---\nname: never closed\n",                     // no closing line
           "---\n  name: indented\n---\n",                  // continuation without a key
           "---\nname: a\nname: b\n---\n",                  // a repeated key
           "---\ndescription: Use when: deploying\n---\n",  // ": " in a plain value
           "---\nname: \"open\n---\n",                      // a quote never closed
           "---\n- a list\n---\n",
       }) {
    EXPECT_FALSE(read_skill_front_matter(text)) << text;
  }
}

TEST(SkillSummary, ListsTheReadableSkillsOfAFolderByName) {
  TempDir dir;
  const fs::path skills = dir / "skills";
  put(skills / "zeta" / "SKILL.md", "---\nname: alpha\ndescription:  First.  \n---\n");
  put(skills / "beta" / "SKILL.md",
      "---\nname: beta\n---\n<!-- generated-by: quorvel -->\nGenerated.\n");
  put(skills / "plain" / "SKILL.md", "No front matter at all.\n");
  put(skills / "broken" / "SKILL.md", "---\nname: a\nname: b\n---\n");
  put(skills / "binary" / "SKILL.md", "---\nname: \xFF\n---\n");  // not UTF-8: skipped
  fs::create_directories(skills / "empty");                       // no SKILL.md: skipped
  put(skills / "loose.md", "a file, not a skill\n");
  put(dir / "elsewhere" / "shared" / "SKILL.md", "---\nname: shared\n---\n");
  fs::create_directory_symlink(dir / "elsewhere" / "shared", skills / "linked");
  fs::create_directory_symlink(dir / "missing", skills / "dangling");

  const auto rows = read_skill_summary(skills);
  std::vector<std::string> seen;
  for (const auto& row : rows) {
    seen.push_back(row.name + "|" + row.description + "|" + row.source + "|" +
                   (row.symlink ? "link" : "-") + "|" +
                   fs::path(row.path).parent_path().filename().string());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "alpha|First.|user|-|zeta",
                      "beta||quorvel|-|beta",
                      "broken||user|-|broken",
                      "plain||user|-|plain",
                      "shared||user|link|linked",
                  }));
  EXPECT_EQ(rows.front().path, (skills / "zeta" / "SKILL.md").string());
  EXPECT_TRUE(read_skill_summary(dir / "no such folder").empty());
}

// Placing a file only when its text changed, and the step each failure names.
TEST(WriteIfChanged, WritesOnceAndNamesTheStepThatFailed) {
  TempDir dir;
  const fs::path file = dir.path() / "new" / "SKILL.md";
  EXPECT_EQ(write_if_changed(file, "one").value(), true);
  const auto written = fs::last_write_time(file);
  EXPECT_EQ(write_if_changed(file, "one").value(), false);
  EXPECT_EQ(fs::last_write_time(file), written);

  // The parent is a file.
  put(dir.path() / "plain", "x");
  auto created = write_if_changed(dir.path() / "plain" / "SKILL.md", "one");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(), "couldn't create " + (dir.path() / "plain").string());

  // A name so long that its temporary sibling's is too long to make.
  const fs::path long_name = dir.path() / std::string(240, 'n');
  auto staged = write_if_changed(long_name, "one");
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().text().starts_with("couldn't write " + dir.path().string() + "/." +
                                                std::string(240, 'n') + "."))
      << staged.error().text();
  EXPECT_FALSE(fs::exists(long_name));

  // A folder stands where the file goes.
  fs::create_directories(dir.path() / "taken" / "SKILL.md" / "inside");
  auto placed = write_if_changed(dir.path() / "taken" / "SKILL.md", "one");
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().text(),
            "couldn't place " + (dir.path() / "taken" / "SKILL.md").string());
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(dir.path() / "taken")) left += entry.exists();
  EXPECT_EQ(left, 1u);
}

}  // namespace
}  // namespace quorvel::harness
