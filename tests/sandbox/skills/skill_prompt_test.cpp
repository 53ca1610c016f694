/*
 * Exercises expand_skill_prompt, which turns a prompt starting with "/skill:name" into one that
 * holds the skill's text. The result has two layers: an error when the skill is there but can't be
 * loaded, and an empty optional when the prompt should stay as typed. The skill is looked up by
 * its front matter name, its body is wrapped in a skill element that gives its location, and the
 * rest of the prompt follows. The optional set of carried names tells which skills the task
 * already has.
 */
#include "sandbox/skills/skill_prompt.h"

#include <gtest/gtest.h>

#include "put_file.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox {
namespace {

using testing::TempDir;

// One folder name differs from its skill name (deploy-dir holds "deploy"), so the tests can tell
// which of the two is used where.
struct Skills {
  TempDir dir;
  Skills() {
    put(dir / "deploy-dir" / "SKILL.md", "---\nname: deploy\n---\n\nRun KUBECTL apply.\n");
    put(dir / "notes" / "SKILL.md", "Write notes.");
    put(dir / "quorvel-flow" / "SKILL.md", "<!-- generated-by: quorvel -->\nFlow.");
    put(dir / "workspace-index" / "SKILL.md", "Index.");
  }
};

TEST(SkillPrompt, PutsTheSkillIntoThePrompt) {
  Skills s;
  // The set lacks "deploy", so the skill has to be put into the prompt. The location uses the
  // folder deploy-dir while the element uses the name deploy, the front matter is dropped, and the
  // spaces around "ship it" are trimmed.
  auto loaded = expand_skill_prompt("/skill:deploy   ship it  ", s.dir.path(),
                                    std::set<std::string>{"notes"});
  // The first test rules out an error, the second an empty optional. Both must hold before the
  // prompt is read.
  ASSERT_TRUE(loaded && *loaded);
  const auto& expanded = *loaded;
  EXPECT_EQ(expanded->prompt,
            "<skill name=\"deploy\" location=\"/home/agent/.agents/skills/deploy-dir/SKILL.md\">\n"
            "References are relative to /home/agent/.agents/skills/deploy-dir.\n\nRun KUBECTL "
            "apply.\n</skill>"
            "\n\nship it");
  EXPECT_EQ(expanded->skill_name, "deploy");
  EXPECT_TRUE(expanded->needs_this_machine);
  // The fourth argument replaces the default root /home/agent/.agents/skills in the location. With
  // no words after the name, the prompt ends at the closing tag.
  auto loaded_plain =
      expand_skill_prompt("/skill:notes", s.dir.path(), std::nullopt, "/home/me/skills");
  ASSERT_TRUE(loaded_plain && *loaded_plain);
  const auto& plain = *loaded_plain;
  EXPECT_EQ(plain->prompt,
            "<skill name=\"notes\" location=\"/home/me/skills/notes/SKILL.md\">\n"
            "References are relative to /home/me/skills/notes.\n\nWrite notes.\n</skill>");
  EXPECT_FALSE(plain->needs_this_machine);
}

TEST(SkillPrompt, LeavesThePromptAloneWhenItShould) {
  Skills s;
  const std::set<std::string> carried = {"deploy"};
  struct Case {
    std::string prompt;
    // std::nullopt means there is no record of what the task carries, which differs from a set
    // that lacks the skill. quorvel-flow stays unexpanded with the first and expands with the
    // second.
    std::optional<std::set<std::string>> carried;
    bool expands;
  };
  const std::vector<Case> cases = {
      {"/skill:", std::nullopt, false},
      {"hello /skill:notes", std::nullopt, false},
      {"/skill:deploy go", carried, false},          // the task has it
      {"/skill:deploy-dir", std::nullopt, false},    // found by its front matter name only
      {"/skill:quorvel-flow", std::nullopt, false},  // system skills need a carried record
      {"/skill:workspace-index", std::nullopt, false},
      {"/skill:quorvel-flow", carried, true},
      {"/skill:notes\nmore", std::nullopt, false},  // the line break belongs to the name
  };
  for (const auto& c : cases) {
    auto expanded = expand_skill_prompt(c.prompt, s.dir.path(), c.carried);
    ASSERT_TRUE(expanded) << c.prompt << ": " << expanded.error().chain();
    EXPECT_EQ(expanded->has_value(), c.expands) << c.prompt;
  }
}

// A skill that is here but cannot go into the prompt says why; its caller
// sends the prompt as typed. One over the size limit is left out, as the
// limit's own warning says.
TEST(SkillPrompt, ASkillThatCannotBeLoadedSaysWhy) {
  TempDir dir;
  // The limit is inclusive: exactly kMaxPromptSkillBytes still loads, and one byte more does not.
  put(dir / "edge" / "SKILL.md", std::string(kMaxPromptSkillBytes, 'a'));
  put(dir / "over" / "SKILL.md", std::string(kMaxPromptSkillBytes + 1, 'a'));
  put(dir / "binary" / "SKILL.md", std::string("a\0b", 3));
  auto edge = expand_skill_prompt("/skill:edge", dir.path(), std::nullopt);
  EXPECT_TRUE(edge && *edge);
  auto over = expand_skill_prompt("/skill:over", dir.path(), std::nullopt);
  ASSERT_TRUE(over) << over.error().chain();
  // Too large is a success with an empty optional, unlike the binary skill below, which is an
  // error.
  EXPECT_FALSE(*over);
  auto binary = expand_skill_prompt("/skill:binary", dir.path(), std::nullopt);
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().text(), "the binary skill's SKILL.md is not text");
}

}  // namespace
}  // namespace quorvel::sandbox
