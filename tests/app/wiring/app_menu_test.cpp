// The application menu: its items and shortcuts, and what each own item does.
#include "app/app_menu.h"

#include <gtest/gtest.h>

#include "app/quit.h"
#include "platform/shell/null/null_app.h"

namespace quorvel::app {
namespace {

using shell::OwnItem;
using shell::PredefinedItem;

// Checks the menu first as plain data, then by handing item ids to `handle_menu_event` on a
// windowless app. What an item does is read back from what that app recorded: scripts sent to the
// page, events, and the state of the main window. The tests pump the app between the menu event
// and these checks, so effects may be queued rather than immediate.
TEST(AppMenu, HoldsTheFourSubmenusWithTheirItemsAndNoMacOnlyItems) {
  shell::NullApp app{shell::ShellSettings{}};
  auto menu = build_app_menu(app);
  ASSERT_TRUE(menu);
  std::vector<std::string> titles;
  std::vector<std::tuple<std::string, std::string, std::string>> own;
  std::vector<PredefinedItem> predefined;
  for (const auto& submenu : menu->submenus) {
    titles.push_back(submenu.title);
    for (const auto& item : submenu.items) {
      if (auto* mine = std::get_if<OwnItem>(&item))
        own.emplace_back(mine->id, mine->title, mine->accelerator);
      if (auto* standard = std::get_if<PredefinedItem>(&item)) predefined.push_back(*standard);
    }
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"quorvel", "Edit", "View", "Window"}));
  EXPECT_EQ(own, (std::vector<std::tuple<std::string, std::string, std::string>>{
                     {"check_update", "Check for Updates…", ""},
                     {"quit", "Quit quorvel", "CmdOrCtrl+Q"},
                     {"edit_undo", "Undo", "CmdOrCtrl+Z"},
                     {"edit_redo", "Redo", "CmdOrCtrl+Shift+Z"}}));
  EXPECT_EQ(predefined,
            (std::vector<PredefinedItem>{
                PredefinedItem::About, PredefinedItem::Cut, PredefinedItem::Copy,
                PredefinedItem::Paste, PredefinedItem::SelectAll, PredefinedItem::Fullscreen,
                PredefinedItem::Minimize, PredefinedItem::Maximize, PredefinedItem::CloseWindow}));
  // Every shortcut is one the shell can bind: Control on Linux.
  EXPECT_EQ(shell::parse_accelerator("CmdOrCtrl+Shift+Z"),
            (shell::Accelerator{.key = "z", .control = true, .shift = true}));
}

TEST(AppMenu, UndoAndRedoHandTheEditorHistoryScriptToThePage) {
  // `dispatchEvent` returns false when a listener cancels the event. The browser's own undo
  // therefore runs only if nothing has focus or the focused element's listeners let the event
  // pass.
  EXPECT_EQ(editor_history_script("undo"),
            "(() => { const event = new CustomEvent('quorvel:history', {detail: 'undo', "
            "cancelable: true}); const target = document.activeElement; if (!target || "
            "target.dispatchEvent(event)) document.execCommand('undo'); })()");
  shell::NullApp app{shell::ShellSettings{}};
  handle_menu_event(app, "edit_undo");
  handle_menu_event(app, "edit_redo");
  app.pump();
  std::vector<std::string> scripts;
  // Other kinds of message are passed over, and the scripts keep their order: undo, then redo.
  for (const auto& message : app.received()) {
    if (message.kind == shell::PageMessage::Kind::Eval) scripts.push_back(message.name);
  }
  EXPECT_EQ(scripts, (std::vector<std::string>{editor_history_script("undo"),
                                               editor_history_script("redo")}));
}

TEST(AppMenu, CheckForUpdatesRevealsAMinimisedWindowThenAsksThePage) {
  shell::NullApp app{shell::ShellSettings{}};
  auto& window = app.main_window();
  // The window starts minimised, hidden and unfocused, so each of the three checks below can pass
  // only if the handler changed that state.
  window.state.minimized = true;
  window.state.visible = false;
  window.state.focused = false;
  handle_menu_event(app, "check_update");
  app.pump();
  EXPECT_FALSE(window.state.minimized);
  EXPECT_TRUE(window.state.visible);
  EXPECT_TRUE(window.state.focused);
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "check_update_requested");
  EXPECT_TRUE(events[0].second.is_null());
}

// Ids are matched exactly: a capital letter, a trailing space, an extra digit or a hyphen in place
// of the underscore is enough to make one unknown.
TEST(AppMenu, OtherIdsDoNothingEvenWhenCloseToAKnownOne) {
  bool exited = false;
  shell::ShellSettings settings;
  // Set by a run event of whatever kind, so the check at the end rules out more than an exit
  // request.
  settings.run_event_handler = [&](shell::App&, const shell::RunEvent&) { exited = true; };
  shell::NullApp app(std::move(settings));
  // Managed here so that the last check has a pending flag to read.
  app.manage(std::make_shared<PendingQuit>());
  for (const char* id : {"Quit", "quit ", "edit_undo2", "check-update", "", "about"}) {
    handle_menu_event(app, id);
  }
  app.pump();
  EXPECT_TRUE(app.received().empty());
  EXPECT_FALSE(exited);
  EXPECT_FALSE(*app.state<PendingQuit>()->pending.lock());
}

}  // namespace
}  // namespace quorvel::app
