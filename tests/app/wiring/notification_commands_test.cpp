// notify_session through the command road: null at once, the argument error
// before anything starts, and a click that brings the main window forward
// and tells the page which session to open, even when the window refuses.
#include "app/notification_commands.h"

#include <gtest/gtest.h>

#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"
#include "testing/temp_dir.h"

namespace quorvel::app {
namespace {

using quorvel::testing::wait_until;

// The command's callback captures `this`, so a Wired must stay at its address while its table can
// still be called. Members are destroyed in reverse order, so the app goes before the table, the
// notifications and the layer.
struct Wired {
  std::shared_ptr<desktop::RecordingNotificationLayer> layer =
      std::make_shared<desktop::RecordingNotificationLayer>();
  std::shared_ptr<desktop::SessionNotifications> notifications;
  std::shared_ptr<command::CommandTable> table;
  std::unique_ptr<shell::NullApp> app;

  Wired() {
    std::vector<command::Command> commands;
    // The commands are built before the app exists, so the notifications are made on the first
    // call, from the app passed in. Later calls get the same object, so one recording layer sees
    // it all.
    add_notification_commands(commands, [this](shell::App& on) {
      if (!notifications) notifications = session_notifications(on, layer);
      return notifications;
    });
    table = std::make_shared<command::CommandTable>(
        std::move(*command::CommandTable::build(std::move(commands))));
    shell::ShellSettings settings;
    // The handler holds its own shared pointer to the table, so it does not depend on this
    // struct's member.
    settings.command_handler = [table = table](shell::CommandCall&& call) {
      return table->dispatch(std::move(call));
    };
    app = std::make_unique<shell::NullApp>(std::move(settings));
  }

  // Returns copies of the matching events as pairs of event name and payload, in the order the app
  // recorded them.
  std::vector<std::pair<std::string, command::Json>> activations() {
    std::vector<std::pair<std::string, command::Json>> found;
    for (auto& event : app->events())
      if (event.first == kNotificationActivatedEvent) found.push_back(event);
    return found;
  }
};

TEST(NotifySession, AnswersNullAtOnceAndRefusesMissingArguments) {
  Wired wired;
  auto missing = wired.app->invoke_sync(
      "notify_session", command::Json{{"sessionId", "s1"}, {"kind", "asking"}, {"title", "t"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text.find("body"), std::string::npos) << missing.text;
  // Nothing reached the layer, so the missing "body" was refused before a send.
  EXPECT_TRUE(wired.layer->sent().empty());

  // The layer is set to reject the send, yet the reply is still a plain "null": the page is not
  // told of a failed delivery.
  wired.layer->fail_sends_with("The notification server rejected the notification request");
  auto reply = wired.app->invoke_sync(
      "notify_session",
      command::Json{{"sessionId", "s1"}, {"kind", "asking"}, {"title", "t"}, {"body", "b"}});
  EXPECT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(reply.text, "null");
}

TEST(NotifySession, AClickBringsTheWindowForwardAndOpensTheSessionWhateverTheWindowSays) {
  struct Case {
    bool show_fails;
    bool visible, focused;
  };
  // When showing fails, the window stays hidden and unfocused, but it must still be unminimized
  // and the page must still get the session.
  for (const Case& c : {Case{false, true, true}, Case{true, false, false}}) {
    Wired wired;
    auto& window = wired.app->main_window();
    // The window starts hidden, minimized and unfocused, so that each state expected after the
    // click is a real change in the first case.
    window.state.visible = false;
    window.state.minimized = true;
    window.state.focused = false;
    if (c.show_fails) window.fail_next_show = "The window cannot be shown.";
    auto reply =
        wired.app->invoke_sync("notify_session", command::Json{{"sessionId", "session-7"},
                                                               {"kind", "completed"},
                                                               {"title", "The agent finished"},
                                                               {"body", "b"}});
    ASSERT_TRUE(reply.ok) << reply.text;
    // The reply can come before the notification is being watched, and `watched()[0]` below needs
    // that entry to exist.
    ASSERT_TRUE(wait_until([&] { return wired.layer->watched().size() == 1; }));
    ASSERT_TRUE(
        wired.layer->respond(wired.layer->watched()[0], desktop::NotificationResponse::kActivated));
    // Each try pumps the app on this thread, so the work queued by the click can run while the
    // test waits.
    ASSERT_TRUE(wait_until([&] {
      wired.app->pump();
      return !wired.activations().empty();
    }));
    EXPECT_EQ(wired.activations()[0].second, command::Json("session-7"));
    EXPECT_FALSE(window.state.minimized) << "show fails: " << c.show_fails;
    EXPECT_EQ(window.state.visible, c.visible);
    EXPECT_EQ(window.state.focused, c.focused);
  }
}

}  // namespace
}  // namespace quorvel::app
