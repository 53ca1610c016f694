/*
 * Builds small skill folders in a temporary directory, runs collect_cloud_skill_files over them
 * and compares the keys of the FileTree it returns. The call takes the skills folder, a tree of
 * files already bound for the home, and the chosen skill names. Returned keys are paths below
 * .agents/skills/, and file contents are held as base64. A skill that can't be taken is missing
 * from the result while the call itself still succeeds, so the tests check success first and the
 * key list after it.
 */
#include "sandbox/skills/cloud_skill_bundle.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "put_file.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> keys(const FileTree& tree) {
  std::vector<std::string> out;
  for (const auto& [key, file] : tree) out.push_back(key);
  return out;
}

TEST(CloudSkillBundle, TakesTextInsideTheSkillAndLeavesOutTheRest) {
  TempDir dir;
  const auto skills = dir / "skills";
  const auto tool = skills / "tool";
  put(tool / "SKILL.md", "---\nname: tool\n---\nUse it.");
  put(tool / "scripts" / "run.sh", "#!/bin/sh\necho hi\n");
  fs::permissions(tool / "scripts" / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  put(tool / "big.txt", std::string(300 * 1024, 'a'));
  // The explicit length of 10 keeps the two trailing NUL bytes, which a plain C string conversion
  // would cut off.
  put(tool / "picture.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  put(tool / ".env", "SECRET=1");
  put(tool / "id_rsa", "key");
  put(tool / "node_modules" / "x.js", "x");
  // Links that stay inside the skill are followed: run.sh is therefore expected twice, under
  // scripts/ and under again/, and copy.md arrives as a file of its own.
  fs::create_symlink(tool / "scripts", tool / "again");
  fs::create_symlink(tool / "SKILL.md", tool / "copy.md");
  put(skills / "not-chosen" / "SKILL.md", "x");

  // No folder called "missing" exists, and the call must pass over that name without an error.
  auto files = collect_cloud_skill_files(skills, {}, {"tool", "missing"});
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(keys(*files),
            (std::vector<std::string>{
                ".agents/skills/tool/SKILL.md", ".agents/skills/tool/again/run.sh",
                ".agents/skills/tool/copy.md", ".agents/skills/tool/scripts/run.sh"}));
  EXPECT_TRUE(files->at(".agents/skills/tool/scripts/run.sh").executable);
  EXPECT_FALSE(files->at(".agents/skills/tool/SKILL.md").executable);
  EXPECT_EQ(hash::base64_decode(files->at(".agents/skills/tool/SKILL.md").data),
            "---\nname: tool\n---\nUse it.");
  EXPECT_TRUE(collect_cloud_skill_files(skills, {}, {})->empty());
  EXPECT_TRUE(collect_cloud_skill_files(dir / "absent", {}, {"tool"})->empty());
}

TEST(CloudSkillBundle, ASkillWithAnEscapingLinkOrACycleIsSkippedWhole) {
  TempDir dir;
  const auto skills = dir / "skills";
  put(dir / "outside.txt", "secret");
  put(skills / "escapes" / "SKILL.md", "x");
  fs::create_symlink(dir / "outside.txt", skills / "escapes" / "leak.txt");
  put(skills / "loops" / "SKILL.md", "x");
  fs::create_directories(skills / "loops" / "sub");
  // sub/up points back to its own ancestor, so a walk that followed links without checking for
  // cycles would not end.
  fs::create_symlink(skills / "loops", skills / "loops" / "sub" / "up");
  put(skills / "fine" / "SKILL.md", "ok");
  fs::create_symlink(dir / "gone", skills / "dangling");
  auto files = collect_cloud_skill_files(skills, {}, {"escapes", "loops", "fine", "dangling"});
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(keys(*files), (std::vector<std::string>{".agents/skills/fine/SKILL.md"}));
}

TEST(CloudSkillBundle, ASkillThatWouldOverfillTheBundleIsSkippedAndSmallerOnesStillGo) {
  TempDir dir;
  const auto skills = dir / "skills";
  put(skills / "a-first" / "SKILL.md", "x");
  put(skills / "b-second" / "SKILL.md", "y");
  put(skills / "c-third" / "SKILL.md", "z");
  // A home bundle one file short of the limit: the first skill fits, no more.
  FileTree home;
  // The condition i + 1 < kMaxSkillBundleFiles makes one entry fewer than the limit. With a limit
  // of 3 it would add f0 and f1, leaving room for a single file.
  for (std::size_t i = 0; i + 1 < kMaxSkillBundleFiles; ++i)
    home["f" + std::to_string(i)] = File{"", false};
  auto files = collect_cloud_skill_files(skills, home, {"a-first", "b-second", "c-third"});
  ASSERT_TRUE(files);
  EXPECT_EQ(keys(*files), (std::vector<std::string>{".agents/skills/a-first/SKILL.md"}));
  // The size is the key's length plus one: the content "x" counts as its one decoded byte, not as
  // the four base64 characters that hold it.
  EXPECT_EQ(file_map_byte_size(*files), std::string(".agents/skills/a-first/SKILL.md").size() + 1);
}

}  // namespace
}  // namespace quorvel::sandbox
