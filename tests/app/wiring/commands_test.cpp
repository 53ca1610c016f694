// The shell's own commands through the dispatch: presentation, quit answers,
// keep-awake, asset_allowed and user_documents_dir.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/answered_at_once.h"
#include "app/dispatch.h"
#include "app/quit.h"
#include "app/window_presentation.h"
#include "events/context_breakdown_registry.h"
#include "platform/shell/null/null_app.h"
#include "store/chat_searches.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::app {
namespace {

using quorvel::testing::TempDir;
using quorvel::testing::write_file;

// Builds the settings for a windowless app whose commands go through the real `dispatch_command`,
// and calls `on_exit` for exit requests alone. The tests invoke commands by name and compare the
// reply text, which is JSON on success and a plain sentence on failure. Some of what the commands
// read belongs to the whole process, such as the settings file, the environment, the working
// folder and the session registries. Tests that change the working folder, `HOME` or a breakdown
// entry put it back.
shell::ShellSettings dispatching(std::function<void()> on_exit = {}) {
  shell::ShellSettings settings;
  settings.command_handler = dispatch_command;
  settings.run_event_handler = [on_exit](shell::App&, const shell::RunEvent& event) {
    if (on_exit && std::holds_alternative<shell::ExitRequested>(event)) on_exit();
  };
  return settings;
}

TEST(ShellCommands, WindowPresentationStateAnswersTheSnapshotOrTheUnmanagedError) {
  shell::NullApp app(dispatching());
  auto missing = app.invoke_sync("window_presentation_state");
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(
      missing.text.starts_with("state not managed for field `state` on command "
                               "`window_presentation_state`"))
      << missing.text;
  // Added to an app that is already running: the state is looked up at each call, so the same
  // command now succeeds.
  app.manage(std::make_shared<WindowPresentationState>());
  auto reply = app.invoke_sync("window_presentation_state");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.text, R"({"revision":0,"occluded":false,"sleeping":false})");
}

TEST(ShellCommands, ConfirmQuitExitsAndDismissQuitClearsThePendingFlag) {
  int exits = 0;
  shell::NullApp app(dispatching([&] { ++exits; }));
  auto quit = std::make_shared<PendingQuit>();
  app.manage(quit);
  *quit->pending.lock() = true;
  auto dismissed = app.invoke_sync("dismiss_quit");
  EXPECT_EQ(dismissed.text, "null");
  EXPECT_FALSE(*quit->pending.lock());
  EXPECT_EQ(exits, 0);
  auto confirmed = app.invoke_sync("confirm_quit");
  EXPECT_EQ(confirmed.text, "null");
  app.pump();
  // Counted after a pump, so a total of one also shows that dismissing had not left an exit
  // queued.
  EXPECT_EQ(exits, 1);
}

TEST(ShellCommands, GetKeepAwakeFollowsTheSettingWithUnsetMeaningOn) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string answer;
  };
  // A missing or blank file and an absent key all mean on, but a file cut off in the middle of its
  // JSON means off.
  const std::vector<Case> cases = {
      {"no settings file", std::nullopt, "true"},
      {"blank file", "  \n", "true"},
      {"no keepAwake key", R"({"delegation":"onRequest"})", "true"},
      {"keepAwake off", R"({"keepAwake":false})", "false"},
      {"keepAwake on", R"({"keepAwake":true})", "true"},
      {"unreadable file", "{\"keepAwake\":", "false"},
  };
  shell::NullApp app(dispatching());
  // One app serves all the cases, so the differing answers show that the file is read at each call
  // and not kept from the first.
  for (const auto& c : cases) {
    const auto& data = testing::fresh_test_home({"settings.json"});
    if (c.file) write_file(data / "settings.json", *c.file);
    auto reply = app.invoke_sync("get_keep_awake");
    EXPECT_TRUE(reply.ok) << c.name;
    EXPECT_EQ(reply.text, c.answer) << c.name;
  }
}

TEST(ShellCommands, AssetAllowedJudgesTheFileTheProtocolWouldServe) {
  TempDir temp;
  auto allowed = temp / "attachments";
  std::filesystem::create_directories(allowed / "a");
  write_file(allowed / "a/picture.png", "png");
  write_file(temp / "secret.txt", "secret");
  std::filesystem::create_symlink(temp / "secret.txt", allowed / "link.txt");
  shell::NullApp app(dispatching());
  app.asset_scope().allow_directory(allowed, true);
  struct Case {
    std::string path;
    std::string answer;
  };
  // Parent steps are resolved before judging: `a/../a/picture.png` stays inside the folder, while
  // `../secret.txt` leaves it. A file that does not exist yet is still allowed when its absolute
  // path lies inside.
  const std::vector<Case> cases = {
      {(allowed / "a/picture.png").string(), "true"},
      {(allowed / "link.txt").string(), "false"},  // a link out of the folder
      {(allowed / "a/../a/picture.png").string(), "true"},
      {(allowed / "../secret.txt").string(), "false"},
      {(allowed / "not/yet/there.png").string(), "true"},
      {"", "false"},
      // Relative to the working folder: an existing file by where it is, a
      // missing one by its text, which no absolute entry matches.
      {"attachments/a/picture.png", "true"},
      {"attachments/a/not-there.png", "false"},
  };
  // The working folder belongs to the process. It is restored before the temporary folder is
  // deleted, and the loop uses checks that do not return early, so the restore is reached after a
  // failed case.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(temp.path());
  for (const auto& c : cases) {
    auto reply = app.invoke_sync("asset_allowed", shell::Json{{"path", c.path}});
    EXPECT_TRUE(reply.ok) << c.path;
    EXPECT_EQ(reply.text, c.answer) << c.path;
  }
  std::filesystem::current_path(previous);
  auto missing = app.invoke_sync("asset_allowed");
  EXPECT_EQ(missing.text, "command asset_allowed missing required key path");
}

TEST(ShellCommands, UserDocumentsDirUsesHomeThenTheAccount) {
  auto with_home = [](std::optional<std::string> home) {
    return [home](std::string_view name) -> std::optional<std::string> {
      return name == "HOME" ? home : std::nullopt;
    };
  };
  EXPECT_EQ(user_documents_dir(with_home("/home/ada")), "/home/ada/Documents");
  // The account's folder depends on the machine, so only its ending is checked.
  auto account = user_documents_dir(with_home(std::nullopt));
  ASSERT_TRUE(account);
  EXPECT_TRUE(account->ends_with("/Documents"));
  // An empty `HOME` counts as unset and gives the account's folder, not "/Documents".
  EXPECT_EQ(user_documents_dir(with_home("")).value_or(""), *account);
  // The byte 0xFF is not valid UTF-8, so it comes out as U+FFFD, whose three bytes are EF BF BD.
  EXPECT_EQ(user_documents_dir(with_home("/home/\xff")), "/home/\xEF\xBF\xBD/Documents");

  shell::NullApp app(dispatching());
  const char* real_home = std::getenv("HOME");
  // Copied into a string because `setenv` may invalidate the pointer `getenv` returned.
  std::optional<std::string> saved =
      real_home ? std::optional<std::string>(real_home) : std::nullopt;
  setenv("HOME", "/home/through-the-command", 1);
  auto reply = app.invoke_sync("user_documents_dir");
  // Restored before the reply is checked. A variable that was unset is removed again, since
  // setting it to "" would not be the same state.
  if (saved) {
    setenv("HOME", saved->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  EXPECT_EQ(reply.text, R"("/home/through-the-command/Documents")");
}

}  // namespace
}  // namespace quorvel::app

namespace quorvel::app {
namespace {

// The three registries' readers: null until their owners fill them, then the
// entry of the session asked for, in the documented form.
TEST(ShellCommands, BreakdownAutofixAndChatSearchAnswerAtOnce) {
  shell::NullApp app(dispatching());
  EXPECT_EQ(app.invoke_sync("get_context_breakdown", shell::Json{{"sessionId", "s1"}}).text,
            "null");
  EXPECT_EQ(app.invoke_sync("pr_autofix_state", shell::Json{{"sessionId", "s1"}}).text, "null");

  events::ContextBreakdown breakdown;
  breakdown.context_window = 200000;
  breakdown.window_id = "w1";
  breakdown.window_number = 2;
  breakdown.reserve = "none";
  events::set_context_breakdown("s1", breakdown);
  // Fields never filled in are written as null and the categories as an empty list, so the page
  // always gets every key.
  EXPECT_EQ(
      app.invoke_sync("get_context_breakdown", shell::Json{{"sessionId", "s1"}}).text,
      R"({"model":null,"contextWindow":200000,"windowId":"w1","windowNumber":2,"reserve":"none",)"
      R"("lineAt":null,"remindAt":null,"categories":[],"hidden":null})");
  EXPECT_EQ(app.invoke_sync("get_context_breakdown", shell::Json{{"sessionId", "s2"}}).text,
            "null");
  // The registry outlives this app, so an entry left behind would be seen by later tests in the
  // same process.
  events::remove_context_breakdown("s1");

  // The counter is shared by the process and may already have moved, so the test checks a step of
  // one and not a fixed value.
  const auto before = store::chat_search_generation().load();
  EXPECT_EQ(app.invoke_sync("cancel_chat_search").text, "null");
  EXPECT_EQ(store::chat_search_generation().load(), before + 1);
}

}  // namespace
}  // namespace quorvel::app
