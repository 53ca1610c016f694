// The session commands as the page calls them through the application's
// dispatch: each is registered with its argument shape and real body, the
// interface hears "workflow_changed" after a deletion or a worktree removal
// even when they fail, the sandbox's two commands stay unavailable, and a
// stored picture's thumbnail answers its path or its failure's causes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/dispatch.h"
#include "base/hash.h"
#include "platform/shell/null/null_app.h"
#include "session/session_manager.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

bool heard(shell::NullApp& app, std::string_view name, const json& payload) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& [event, sent] : app.events())
      if (event == name && sent == payload) return true;
    app.pump(20ms);
  }
  return false;
}

TEST(SessionCommandsThroughDispatch, EachCommandAnswersWithItsOwnBody) {
  // The shared test home is the data directory, with no stored picture yet.
  const auto& data = testing::fresh_test_home({"attachments"});
  testing::TempDir dir;
  // Whatever reaches the desktop Trash stays in the test's own folder.
  setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  shell::ShellSettings settings;
  settings.command_handler = dispatch_command;
  shell::NullApp app(std::move(settings));
  session::SessionManagerOptions options;
  options.start_agent = [](const session::AgentStart&, harness::LocalAgentOptions)
      -> Result<std::shared_ptr<harness::LocalAgent>> { return fail("no agent here"); };
  app.manage(session::SessionManager::create(std::move(options)));

  const std::string transcript = (dir.path() / "chat.md").string();
  struct Case {
    std::string command;
    json arguments;
    bool ok;
    std::string text;
  } cases[] = {
      {"delete_session", {{"sessionId", "a/b"}}, false, "Invalid task identity"},
      {"delete_session", {{"sessionId", "task-none"}}, true, "false"},
      {"fork_session",
       {{"sessionId", "task-none"}, {"forkId", "task-fork"}, {"worktree", false}},
       false,
       "unknown session task-none"},
      {"rewind_last_turn", {{"sessionId", "task-none"}}, false, "session not found"},
      {"mark_session_idle", {{"sessionId", "task-none"}}, true, "null"},
      {"worktree_disposition",
       {{"sessionId", "task-none"}},
       true,
       R"({"exists":false,"changedFiles":0,"unpushedCommits":0,"lockedBy":null})"},
      {"remove_session_worktree", {{"sessionId", "task-none"}}, false, "no session task-none"},
      {"stop_subagent",
       {{"sessionId", "task-none"}, {"handle", "0123abcd"}},
       false,
       "This task is not running right now."},
      {"steer_subagent",
       {{"sessionId", "task-none"}, {"handle", "0123abcd"}, {"message", "hi"}, {"followUp", true}},
       false,
       "This task is not running right now."},
      // The shown settings are read as their words before anything else.
      {"steer_subagent",
       {{"sessionId", "task-none"},
        {"handle", "0123abcd"},
        {"message", "hi"},
        {"followUp", true},
        {"effort", "extreme"}},
       false,
       "invalid args `effort` for command `steer_subagent`: unknown variant, expected one of "
       "`low`, `medium`, `high`, `xhigh`, `max`, `ultra`"},
      {"steer_subagent",
       {{"sessionId", "task-none"},
        {"handle", "0123abcd"},
        {"message", "hi"},
        {"followUp", false},
        {"permissionMode", "yolo"}},
       false,
       "invalid args `permissionMode` for command `steer_subagent`: unknown variant, expected one "
       "of `plan`, `manual`, `auto`, `dontAsk`, `bypassPermissions`"},
      {"export_transcript", {{"path", transcript}, {"markdown", "# Chat\n"}}, true, "null"},
      {"export_transcript",
       {{"path", "chat.md"}, {"markdown", "# Chat\n"}},
       false,
       "Choose where to save the transcript."},
      // No cloud sandbox client on this machine: the sandbox's own answers.
      {"cloud_handoff", {{"sessionId", "task-none"}}, false, "session not found"},
      // Deleted above, so its sends are closed: attaching is refused.
      {"attach_session",
       {{"sessionId", "task-none"}},
       false,
       "This task was closed before the send reached it"},
      // Every cause of a thumbnail's failure reaches the page.
      {"image_thumbnail",
       {{"path", transcript}},
       false,
       "no attachments directory: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto reply = app.invoke_sync(c.command, c.arguments);
    EXPECT_EQ(reply.ok, c.ok) << c.command << ": " << reply.text;
    EXPECT_EQ(reply.text, c.text) << c.command;
  }
  EXPECT_EQ(testing::read_file(transcript), "# Chat\n");
  // One pixel, shown as it is.
  auto dot = data / "attachments" / "task-1" / "dot.png";
  std::filesystem::create_directories(dot.parent_path());
  testing::write_file(
      dot, *hash::base64_decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk"
                                "+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="));
  auto shown = app.invoke_sync("image_thumbnail", json{{"path", dot.string()}});
  EXPECT_TRUE(shown.ok) << shown.text;
  EXPECT_EQ(shown.text, json(std::filesystem::canonical(dot).string()).dump());
  EXPECT_TRUE(heard(app, "workflow_changed", "a/b"));
  EXPECT_TRUE(heard(app, "workflow_changed", "task-none"));
}

}  // namespace
}  // namespace quorvel::app
