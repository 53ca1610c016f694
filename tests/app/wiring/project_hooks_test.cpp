// Adding a project claims it for a workspace under the workspace registry's
// lock; moving it hands it to another. Through the dispatch, as the page
// calls them, over real files in the process's test home.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "app/dispatch.h"
#include "platform/shell/null/null_app.h"
#include "projects/project_registry.h"
#include "projects/workspaces/workspace_registry.h"
#include "projects/workspaces/workspace_storage.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::TempDir;

TEST(ProjectHooks, AddingAndMovingAProjectRecordItsOwnerInTheWorkspaceRegistry) {
  (void)testing::fresh_test_home(
      {projects::kProjectsFileName, projects::kWorkspacesFileName, projects::kCredentialsFileName});
  TempDir temp;
  fs::create_directories(temp / "repo");
  // The path is made canonical because it later serves as the exact key into "owners"; a temp
  // folder reached through a link would otherwise be looked up under another spelling.
  const std::string repo = fs::canonical(temp / "repo").string();
  shell::ShellSettings settings;
  settings.command_handler = dispatch_command;
  shell::NullApp app(settings);
  auto created = app.invoke_sync("create_workspace", shell::Json{{"displayName", "Team"}});
  ASSERT_TRUE(created.ok) << created.text;
  auto added = app.invoke_sync("add_project", shell::Json{{"path", repo}});
  ASSERT_TRUE(added.ok) << added.text;
  // A plain file, through a link or not, is no project and leaves the list alone.
  quorvel::testing::write_file(temp / "notes.txt", "x");
  fs::create_symlink(temp / "notes.txt", temp / "alias");
  // The refusal names the path as given, so for the link it shows "alias" and not the file it
  // points to.
  for (const auto& file : {temp / "notes.txt", temp / "alias"}) {
    auto refused = app.invoke_sync("add_project", shell::Json{{"path", file.string()}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, file.string() + " is not a folder. A project is a folder.");
  }
  auto projects = app.invoke_sync("list_projects", shell::Json::object());
  ASSERT_TRUE(projects.ok) << projects.text;
  // Still one project after two refused adds.
  EXPECT_EQ(nlohmann::json::parse(projects.text).size(), 1u) << projects.text;
  // This reply is taken before the move and kept, so the owner before and after can be compared at
  // the end.
  auto listed = app.invoke_sync("list_workspaces", shell::Json::object());
  ASSERT_TRUE(listed.ok) << listed.text;
  std::string team_id;
  // The reply to `create_workspace` carries the whole list of workspaces, so the new one's id is
  // found by its display name.
  const auto registry = nlohmann::json::parse(created.text);
  for (const auto& workspace : registry.value("workspaces", nlohmann::json::array()))
    if (workspace.value("name", "") == "Team") team_id = workspace.value("id", "");
  // Stops here if no workspace matched, rather than asking for a move to an empty id.
  ASSERT_FALSE(team_id.empty()) << created.text;
  auto moved = app.invoke_sync("move_workspace_project",
                               shell::Json{{"projectPath", repo}, {"workspaceId", team_id}});
  ASSERT_TRUE(moved.ok) << moved.text;
  auto after = app.invoke_sync("list_workspaces", shell::Json::object());
  ASSERT_TRUE(after.ok) << after.text;
  // Looks up the workspace id that owns the repo. Parsing with exceptions off turns bad JSON into
  // a non-object, which gives an empty string, so the comparison fails with the reply's text
  // instead of a thrown error.
  const auto owner = [&](const shell::ReplyValue& reply) {
    auto value = nlohmann::json::parse(reply.text, nullptr, false);
    if (!value.is_object() || !value.contains("owners")) return std::string();
    return value["owners"].value(repo, std::string());
  };
  EXPECT_EQ(owner(listed), "personal") << listed.text;
  EXPECT_EQ(owner(after), team_id) << after.text;
}

// A path typed with "~" is the home folder's, as a shell reads it; "~name"
// and a "~" further in are left as typed.
TEST(ProjectHooks, AddingAProjectReadsTheHomeFolderOfATilde) {
  (void)testing::fresh_test_home(
      {projects::kProjectsFileName, projects::kWorkspacesFileName, projects::kCredentialsFileName});
  const char* home_variable = std::getenv("HOME");
  ASSERT_NE(home_variable, nullptr);
  // The expected paths are built from this and compared as exact text, so links in HOME are
  // resolved first.
  const fs::path home = fs::canonical(home_variable);
  fs::create_directories(home / "code" / "x");
  shell::ShellSettings settings;
  settings.command_handler = dispatch_command;
  shell::NullApp app(settings);
  struct Case {
    std::string typed;
    std::string added;  // empty: refused
  };
  // The two spellings of `code/x` must give the same stored path, without the trailing slash.
  // "~code/x" is not expanded, and no folder named "~" exists under `code`, so both are refused.
  const Case cases[] = {
      {"~/code/x", (home / "code" / "x").string()},
      {"~/code/x/", (home / "code" / "x").string()},
      {"~", home.string()},
      {"~code/x", ""},
      {(home / "code" / "~").string(), ""},
  };
  // The cases share one app and one project list, so projects added by earlier cases are still
  // there in later ones.
  for (const Case& c : cases) {
    auto reply = app.invoke_sync("add_project", shell::Json{{"path", c.typed}});
    if (c.added.empty()) {
      EXPECT_FALSE(reply.ok) << c.typed << ": " << reply.text;
      // The message repeats the path as typed, with its tilde unexpanded.
      EXPECT_EQ(reply.text, "There is no folder at " + c.typed + ".") << c.typed;
      continue;
    }
    ASSERT_TRUE(reply.ok) << c.typed << ": " << reply.text;
    const auto list = nlohmann::json::parse(reply.text);
    // The reply lists all projects so far, so the test looks for the path anywhere in it instead
    // of comparing the whole list.
    EXPECT_TRUE(
        std::ranges::any_of(list, [&](const auto& p) { return p.value("path", "") == c.added; }))
        << c.typed << ": " << reply.text;
  }
  // Typed two ways, the folder is one project.
  auto listed = app.invoke_sync("list_projects", shell::Json::object());
  ASSERT_TRUE(listed.ok) << listed.text;
  // Three of the five cases succeed, but two of them are `code/x`, which leaves that folder and
  // the home folder itself.
  EXPECT_EQ(nlohmann::json::parse(listed.text).size(), 2u) << listed.text;
}

}  // namespace
}  // namespace quorvel::app
