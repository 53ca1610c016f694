// Adding a project claims it for a workspace under the workspace registry's
// lock; moving it hands it to another. Through the dispatch, as the page
// calls them, over real files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/dispatch.h"
#include "platform/shell/null/null_app.h"
#include "testing/temp_dir.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::TempDir;

TEST(ProjectHooks, AddingAndMovingAProjectRecordItsOwnerInTheWorkspaceRegistry) {
  TempDir home;
  fs::create_directories(home / "repo");
  const std::string repo = fs::canonical(home / "repo").string();
  // The data directory is remembered once per process: run in a child.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("QUORVEL_HOME", (home / "data").c_str(), 1);
    shell::ShellSettings settings;
    settings.command_handler = dispatch_command;
    shell::NullApp app(settings);
    auto created = app.invoke_sync("create_workspace", shell::Json{{"displayName", "Team"}});
    auto added = app.invoke_sync("add_project", shell::Json{{"path", repo}});
    auto listed = app.invoke_sync("list_workspaces", shell::Json::object());
    std::string team_id;
    if (created.ok) {
      const auto registry = nlohmann::json::parse(created.text);
      for (const auto& workspace : registry.value("workspaces", nlohmann::json::array()))
        if (workspace.value("name", "") == "Team") team_id = workspace.value("id", "");
    }
    auto moved = app.invoke_sync("move_workspace_project",
                                 shell::Json{{"projectPath", repo}, {"workspaceId", team_id}});
    auto after = app.invoke_sync("list_workspaces", shell::Json::object());
    const auto owner = [&](const shell::ReplyValue& reply) {
      auto value = nlohmann::json::parse(reply.text, nullptr, false);
      if (!value.is_object() || !value.contains("owners")) return std::string();
      return value["owners"].value(repo, std::string());
    };
    bool ok = created.ok && added.ok && listed.ok && moved.ok && after.ok && !team_id.empty() &&
              owner(listed) == "personal" && owner(after) == team_id;
    if (!ok) {
      fprintf(stderr, "created=%s\nadded=%s\nlisted=%s\nmoved=%s\nafter=%s\n", created.text.c_str(),
              added.text.c_str(), listed.text.c_str(), moved.text.c_str(), after.text.c_str());
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorvel::app
