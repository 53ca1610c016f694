/*
 * Checks how a project's skills are chosen for the cloud, using a Fixture that points every source
 * at folders in one temporary directory. cloud_skill_rows lists the skills with a reason for those
 * that go. Without a saved list the reasons come from the skill's name, its front matter and the
 * project's AGENTS.md; set_cloud_skills stores a list per project in cloud-skills.json, which then
 * takes the place of those defaults. The tests read that file back as exact text, so its layout
 * and order are part of what they hold fixed.
 */
#include "sandbox/skills/cloud_skill_choice.h"

#include <gtest/gtest.h>

#include "put_file.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

struct Fixture {
  TempDir dir;
  // The paths are initialised from dir, so dir has to stay declared before them: members are
  // initialised in declaration order.
  fs::path skills = dir / "skills";
  fs::path project = dir / "project";
  fs::path data = dir / "data";
  SkillSources sources;

  Fixture() {
    fs::create_directories(project);
    fs::create_directories(data);
    // The lambdas capture this and read the paths when called. A copied or moved Fixture would
    // keep pointing at the old object, so each test builds its own in place.
    sources.user_skills_dir = [this] { return std::optional(skills); };
    sources.app_data_dir = [this]() -> Result<fs::path> { return data; };
    sources.read_skill_summary = [](const fs::path&) { return std::vector<settings::SkillRow>{}; };
    sources.workspaces =
        projects::WorkspaceEnv{.data_dir = [this]() -> Result<fs::path> { return data; },
                               .project_paths = []() -> Result<std::vector<std::string>> {
                                 return std::vector<std::string>{};
                               },
                               .session_rows = []() -> Result<store::SharedSessionRows> {
                                 return store::SharedSessionRows{};
                               }};
  }
  void skill(const std::string& name, const std::string& text) {
    put(skills / name / "SKILL.md", text);
  }
  // Flattens the rows to name and reason word, with "-" for a skill that has no reason and so
  // isn't chosen. One map comparison then covers the chosen and the unchosen skills alike.
  std::map<std::string, std::string> reasons(const CloudSkillRows& rows) {
    std::map<std::string, std::string> out;
    for (const auto& row : rows.skills)
      out[row.name] = row.reason ? std::string(cloud_skill_reason_word(*row.reason)) : "-";
    return out;
  }
};

TEST(CloudSkillChoice, DefaultReasonsFollowTheRules) {
  Fixture f;
  f.skill("workspace-index", "index");
  f.skill("quorvel-flow", "<!-- generated-by: quorvel -->");
  f.skill("deploy-tools", "---\nclient: true\n---\n");
  f.skill("deploy-tools-next", "---\nclient: true\n---\n");
  f.skill("plain", "no front matter");
  f.skill("needs-mac", "---\nclient: yes\n---\n");
  f.skill("unclosed", "---\nname: x\n");
  // The text has no front matter, just like skill "a" in the next test, which counts as general.
  // The "-" expected here therefore comes from the name.
  f.skill("tovask-notes", "plain");
  f.skill("explicit-false", "---\nclient: false\n---\n");
  // Front matter that parses to null counts as having no settings and gives "general", while the
  // bare words in scalar-front give no reason at all.
  f.skill("null-front", "---\nnull\n---\nbody");
  f.skill("scalar-front", "---\njust words\n---\nbody");
  // A name must stand alone to count as named. "deploy-tools" is followed by a space and matches,
  // which overrides its client: true. "deploy-tools-next" occurs only inside
  // "my_deploy-tools-next2", with word characters on both sides, and must not match.
  put(f.project / "AGENTS.md", "Use deploy-tools (when shipping). Never my_deploy-tools-next2.\n");
  const auto rows = cloud_skill_rows(f.project.string(), f.sources);
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_FALSE(rows->custom);
  EXPECT_EQ(f.reasons(*rows), (std::map<std::string, std::string>{{"deploy-tools", "named"},
                                                                  {"deploy-tools-next", "-"},
                                                                  {"explicit-false", "general"},
                                                                  {"needs-mac", "-"},
                                                                  {"null-front", "general"},
                                                                  {"plain", "general"},
                                                                  {"quorvel-flow", "always"},
                                                                  {"scalar-front", "-"},
                                                                  {"tovask-notes", "-"},
                                                                  {"unclosed", "-"},
                                                                  {"workspace-index", "always"}}));
}

TEST(CloudSkillChoice, SavedListsReplaceTheDefaultAndNullReturnsToIt) {
  Fixture f;
  f.skill("a", "plain");
  f.skill("b", "---\nclient: true\n---\n");
  f.skill("workspace-index", "index");
  // The repeated "b" and the unsorted order are deliberate: the file checked below holds "a" then
  // "b", once each.
  auto saved =
      set_cloud_skills(f.project.string(), std::vector<std::string>{"b", "a", "b"}, f.sources);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_TRUE(saved->custom);
  // "b" has client: true and would get no reason by default, but a saved list overrides that.
  // workspace-index isn't in the list and still goes as "always".
  EXPECT_EQ(f.reasons(*saved),
            (std::map<std::string, std::string>{
                {"a", "chosen"}, {"b", "chosen"}, {"workspace-index", "always"}}));
  const auto key = cloud_skill_project_key(f.project.string());
  EXPECT_EQ(read_file(f.data / "cloud-skills.json"),
            "{\n  \"" + key + "\": [\n    \"a\",\n    \"b\"\n  ]\n}");

  // An empty list is a saved choice of no skills, not a return to the defaults. "a" would be
  // "general" by default and is "-" here.
  auto empty = set_cloud_skills(f.project.string(), std::vector<std::string>{}, f.sources);
  ASSERT_TRUE(empty);
  EXPECT_EQ(f.reasons(*empty), (std::map<std::string, std::string>{
                                   {"a", "-"}, {"b", "-"}, {"workspace-index", "always"}}));

  // The same folder through a link shares the member.
  fs::create_symlink(f.project, f.dir / "linked");
  // custom is still true because the empty list saved above is found under the same key, so the
  // key can't depend on the spelling of the path.
  auto through_link = cloud_skill_rows((f.dir / "linked").string(), f.sources);
  ASSERT_TRUE(through_link);
  EXPECT_TRUE(through_link->custom);

  auto reset = set_cloud_skills(f.project.string(), std::nullopt, f.sources);
  ASSERT_TRUE(reset);
  EXPECT_FALSE(reset->custom);
  EXPECT_EQ(f.reasons(*reset), (std::map<std::string, std::string>{
                                   {"a", "general"}, {"b", "-"}, {"workspace-index", "always"}}));
  // Resetting removes the project's member altogether instead of storing null or an empty list
  // under it.
  EXPECT_EQ(read_file(f.data / "cloud-skills.json"), "{}");
}

TEST(CloudSkillChoice, BadNamesAreRefusedBeforeTheFileIsTouched) {
  Fixture f;
  // The file starts out unparsable, so any write would show as a change of its text.
  put(f.data / "cloud-skills.json", "not json");
  struct Case {
    std::string name;
    std::string error;
  };
  // Two checks refuse names. "a/b" is an acceptable relative path but not a single folder name,
  // while "../x" and the empty name already fail as paths and get the other message.
  for (const auto& c : std::vector<Case>{{"a/b", "\"a/b\" is not a skill name"},
                                         {"../x", "unsafe workspace path: \"../x\""},
                                         {"", "unsafe workspace path: \"\""}}) {
    auto refused =
        set_cloud_skills(f.project.string(), std::vector<std::string>{c.name}, f.sources);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().text(), c.error);
  }
  EXPECT_EQ(read_file(f.data / "cloud-skills.json"), "not json");
  // An unreadable file gives the defaults, and the next save replaces it.
  f.skill("a", "plain");
  auto rows = cloud_skill_rows(f.project.string(), f.sources);
  ASSERT_TRUE(rows);
  EXPECT_FALSE(rows->custom);
  ASSERT_TRUE(set_cloud_skills(f.project.string(), std::vector<std::string>{"a"}, f.sources));
  EXPECT_NE(read_file(f.data / "cloud-skills.json").find("\"a\""), std::string::npos);
}

TEST(CloudSkillChoice, TheWorkspaceCorpusSkillGoesByDefault) {
  Fixture f;
  // client: true would leave this skill without a reason, as it does for "b" above, so the reason
  // expected below can only come from the path passed as the third argument.
  f.skill("corpus", "---\nclient: true\n---\n");
  const auto reasons =
      default_cloud_skill_reasons(f.skills, f.project, f.skills / "corpus" / "SKILL.md");
  EXPECT_EQ(reasons.at("corpus"), CloudSkillReason::kWorkspace);
}

TEST(CloudSkillChoice, RowsSerialiseWithReasonOnlyWhenChosen) {
  // There is no separate chosen flag in a row: "chosen" is written from whether a reason is
  // present. An empty description is still written, but a missing reason leaves its member out.
  const CloudSkillRows rows{{{"a", "d", CloudSkillReason::kGeneral}, {"b", "", std::nullopt}},
                            true};
  EXPECT_EQ(serialize_cloud_skill_rows(rows).dump(),
            R"({"skills":[{"name":"a","description":"d","chosen":true,"reason":"general"},)"
            R"({"name":"b","description":"","chosen":false}],"custom":true})");
}

}  // namespace
}  // namespace quorvel::sandbox
