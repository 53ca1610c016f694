// The repository settings view: the four lists gathered from their folders,
// the merge of two skill folders, which files count as hooks, the display
// name, and what a missing home or agent directory does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "more_harness.h"
#include "testing/temp_dir.h"

namespace quorvel::settings {
namespace {

namespace fs = std::filesystem;
using command::Json;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;

// Stands in for the skills reader: one row per entry of the folder, named by
// the entry, its file's text as the source it reports.
std::vector<SkillRow> fake_skill_summary(const fs::path& folder) {
  std::vector<SkillRow> rows;
  std::error_code error;
  // With an error code passed in, a missing folder gives an empty loop instead of an exception, so
  // it reads as a folder without skills.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    auto file = entry.path() / "SKILL.md";
    rows.push_back({entry.path().filename().string(), "", file.string(),
                    quorvel::testing::read_file(file), entry.is_symlink()});
  }
  // Directory iteration has no fixed order. Sorting by path makes the rows repeatable before they
  // are merged with those of another folder.
  std::ranges::sort(rows, {}, &SkillRow::path);
  return rows;
}

// The whole text of SKILL.md is `source`, because the fake reader reports the file's content as
// the row's source.
void add_skill(const fs::path& folder, const std::string& name, const std::string& source) {
  fs::create_directories(folder / name);
  write_file(folder / name / "SKILL.md", source);
}

std::vector<std::string> names(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row["name"]);
  return out;
}
using Names = std::vector<std::string>;

class RepoSettingsCommand : public MoreCommandTest {
 protected:
  // The lambdas build their paths from `root_` when they are called, and nothing creates the
  // folders here. Each test makes just the ones it needs, so the rest act as missing folders.
  void SetUp() override {
    MoreCommandTest::SetUp();
    hooks_.repo_sources = {
        .read_skill_summary = fake_skill_summary,
        .user_skills_dir = [this] { return std::optional(root_ / "home" / ".agents" / "skills"); },
        .pi_agent_dir = [this]() -> Result<fs::path> { return root_ / "pi-agent"; },
    };
  }
  // The path goes through Json so that characters special to JSON are escaped in the arguments.
  Json settings_of(const fs::path& project) {
    return Json::parse(answer("repo_settings", Json({{"path", project.string()}}).dump()));
  }
  TempDir root_;
};

// Skill "b" exists in both project folders to exercise equal names, and "gen" and "agent-made"
// carry the source "quorvel" to exercise generated skills.
TEST_F(RepoSettingsCommand, GathersTheFourListsFromTheirFolders) {
  const fs::path project = root_ / "shop";
  add_skill(project / ".agents" / "skills", "b", "user");
  add_skill(project / ".agents" / "skills", "gen", "quorvel");
  add_skill(project / ".pi" / "skills", "a", "user");
  add_skill(project / ".pi" / "skills", "b", "user");
  add_skill(root_ / "home" / ".agents" / "skills", "mine", "user");
  add_skill(root_ / "pi-agent" / "skills", "agent-made", "quorvel");
  fs::create_directories(project / ".pi" / "extensions");
  fs::create_directories(root_ / "pi-agent" / "extensions");
  // Two of the four files count as hooks: "types.d.ts" is a declaration file and "notes.md" is not
  // TypeScript, which leaves "guard" and "x".
  for (const char* hook : {"guard.ts", "types.d.ts", "notes.md", "x.ts"}) {
    write_file(project / ".pi" / "extensions" / hook, "");
  }
  write_file(root_ / "pi-agent" / "extensions" / "audit.ts", "");

  auto out = settings_of(project);
  // These names are not in alphabetical order, so the comparison also fixes the order in which the
  // reply writes its keys.
  EXPECT_EQ(Names({"path", "name", "projectSkills", "userSkills", "projectHooks", "userHooks"}),
            [&] {
              Names keys;
              for (auto& [k, v] : out.items()) keys.push_back(k);
              return keys;
            }());
  EXPECT_EQ(out["path"], project.string());
  EXPECT_EQ(out["name"], "shop");
  // Equal names keep the folder order: .agents before .pi.
  const auto& project_skills = out["projectSkills"];
  // The two folders are merged by name, not listed one after the other: "a" comes first although
  // it lies in .pi, the second folder.
  EXPECT_EQ(names(project_skills), (Names{"a", "b", "b", "gen"}));
  EXPECT_EQ(project_skills[1]["path"], (project / ".agents/skills/b/SKILL.md").string());
  EXPECT_EQ(project_skills[2]["path"], (project / ".pi/skills/b/SKILL.md").string());
  // Project skills show "project" unless generated, whatever the reader said.
  EXPECT_EQ(project_skills[0]["source"], "project");
  EXPECT_EQ(project_skills[3]["source"], "quorvel");
  // Comparing the dumped text pins the order of a row's fields as well as their values.
  EXPECT_EQ(project_skills[0].dump(), Json({{"name", "a"},
                                            {"description", ""},
                                            {"path", (project / ".pi/skills/a/SKILL.md").string()},
                                            {"source", "project"},
                                            {"symlink", false}})
                                          .dump());
  // User skills keep their sources.
  EXPECT_EQ(names(out["userSkills"]), (Names{"agent-made", "mine"}));
  EXPECT_EQ(out["userSkills"][0]["source"], "quorvel");
  // "user" is kept here, while the same source on a project skill is shown as "project".
  EXPECT_EQ(out["userSkills"][1]["source"], "user");
  EXPECT_EQ(out["projectHooks"],
            Json::parse(Json::array({{{"name", "guard"},
                                      {"path", (project / ".pi/extensions/guard.ts").string()},
                                      {"description", "Extension pi loads as a lifecycle hook."}},
                                     {{"name", "x"},
                                      {"path", (project / ".pi/extensions/x.ts").string()},
                                      {"description", "Extension pi loads as a lifecycle hook."}}})
                            .dump()));
  EXPECT_EQ(names(out["userHooks"]), (Names{"audit"}));
}

TEST_F(RepoSettingsCommand, MissingFoldersGiveEmptyListsAndOnlyAnUnknownHomeFails) {
  auto out = settings_of(root_ / "nowhere");
  for (const char* list : {"projectSkills", "userSkills", "projectHooks", "userHooks"}) {
    EXPECT_EQ(out[list], Json::array()) << list;
  }

  // A failing agent directory hides its lists, not the others.
  add_skill(root_ / "home" / ".agents" / "skills", "mine", "user");
  // Only the agent directory fails now, so the user skills still come from the home folder and
  // "mine" is listed.
  hooks_.repo_sources.pi_agent_dir = []() -> Result<fs::path> {
    return fail(Error::message("could not resolve the app data directory"));
  };
  // call() builds the table once and keeps it. Without this reset the next command would go to the
  // table built before the hook was changed.
  table_.reset();
  EXPECT_EQ(names(settings_of(root_ / "nowhere")["userSkills"]), (Names{"mine"}));

  // Unlike a failing agent directory, an unknown home refuses the whole command, even for lists
  // that do not depend on it.
  hooks_.repo_sources.user_skills_dir = [] { return std::optional<fs::path>(); };
  table_.reset();
  EXPECT_EQ(refusal("repo_settings", R"({"path":"/tmp"})"), "no home directory");
  EXPECT_EQ(refusal("repo_settings"), "command repo_settings missing required key path");
}

// A trailing slash or "." is dropped before the last component is taken, so "/a/b/." gives "b".
// Where no plain name ends the path, as with "/" or "/home/..", the whole path is the name.
TEST(RepoSettingsParts, TheDisplayNameIsThePlainLastComponentOrThePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/me/shop", "shop"}, {"/home/me/shop/", "shop"},
      {"shop", "shop"},          {"/", "/"},
      {"/home/..", "/home/.."},  {"", ""},
      {"/a/b/.", "b"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(repo_display_name(path), name) << path;
  // The lone byte C3 starts a UTF-8 sequence that never ends. It is replaced by U+FFFD, written EF
  // BF BD, so the name is valid UTF-8.
  EXPECT_EQ(repo_display_name("/x/caf\xC3"), "caf\xEF\xBF\xBD");
}

TEST(RepoSettingsParts, MergingDropsRepeatedPathsAndSortsByNameBytesStably) {
  auto row = [](std::string name, std::string path) {
    return SkillRow{std::move(name), "", std::move(path), "user", false};
  };
  // Path "/2" is in both lists and the first one wins: "ab" stays and the second list's "a" is
  // dropped. Bytes decide the order, so "B" (0x42) precedes "a" (0x61), and of the two remaining
  // "a" rows the first list's "/3" stays ahead of "/5".
  auto merged = merge_skill_lists({row("b", "/1"), row("ab", "/2"), row("a", "/3")},
                                  {row("a", "/2"), row("B", "/4"), row("a", "/5")});
  Names got;
  for (const auto& r : merged) got.push_back(r.name + r.path);
  EXPECT_EQ(got, (Names{"B/4", "a/3", "a/5", "ab/2", "b/1"}));
}

TEST(RepoSettingsParts, OnlyTypeScriptFileNamesCountAsHooks) {
  TempDir dir;
  for (const char* name : {"b.ts", "types.d.ts", ".ts", "a.b.ts", "readme.md", "ts", "c.TS"}) {
    write_file(dir / name, "");
  }
  // Only the name is looked at, so a directory ending in ".ts" is listed as a hook too.
  fs::create_directories(dir / "folder.ts");
  // The byte FF is never valid in UTF-8, and a file with such a name is left out of the list.
  write_file(dir / "bad\xFF.ts", "");
  Names got;
  for (const auto& hook : list_extension_hooks(dir.path())) got.push_back(hook.name);
  // One ".ts" is cut from the end, so "a.b.ts" becomes "a.b", while a bare ".ts" keeps its name.
  // "c.TS" is missing because the match is case-sensitive.
  EXPECT_EQ(got, (Names{".ts", "a.b", "b", "folder"}));
  EXPECT_TRUE(list_extension_hooks(std::nullopt).empty());
  // A path that is a file, not a folder, gives an empty list just as no path does.
  EXPECT_TRUE(list_extension_hooks(dir / "b.ts").empty());
}

}  // namespace
}  // namespace quorvel::settings
