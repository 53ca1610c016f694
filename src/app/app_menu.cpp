#include "app/app_menu.h"

#include <fmt/format.h>

#include "app/quit.h"
#include "base/log.h"
#include "base/log_targets.h"

namespace quorvel::app {
namespace {

using shell::OwnItem;
using shell::PredefinedItem;
using shell::Separator;

}  // namespace

Result<shell::Menu> build_app_menu(shell::App&) {
  shell::Submenu application{
      "quorvel",
      {PredefinedItem::About, Separator{},
       OwnItem{std::string(kCheckUpdateItem), "Check for Updates…", ""}, Separator{},
       OwnItem{std::string(kQuitItem), "Quit quorvel", "CmdOrCtrl+Q"}}};
  shell::Submenu edit{"Edit",
                      {OwnItem{std::string(kUndoItem), "Undo", "CmdOrCtrl+Z"},
                       OwnItem{std::string(kRedoItem), "Redo", "CmdOrCtrl+Shift+Z"}, Separator{},
                       PredefinedItem::Cut, PredefinedItem::Copy, PredefinedItem::Paste,
                       PredefinedItem::SelectAll}};
  shell::Submenu view{"View", {PredefinedItem::Fullscreen}};
  shell::Submenu window{"Window",
                        {PredefinedItem::Minimize, PredefinedItem::Maximize, Separator{},
                         PredefinedItem::CloseWindow}};
  return shell::Menu{{std::move(application), std::move(edit), std::move(view), std::move(window)}};
}

std::string editor_history_script(std::string_view action) {
  return fmt::format(
      "(() => {{ const event = new CustomEvent('quorvel:history', {{detail: '{0}', cancelable: "
      "true}}); const target = document.activeElement; if (!target || "
      "target.dispatchEvent(event)) document.execCommand('{0}'); }})()",
      action);
}

void handle_menu_event(shell::App& app, std::string_view id) {
  if (id == kUndoItem || id == kRedoItem) {
    auto webview = app.webview(kMainWindowLabel);
    if (!webview) return;
    if (auto ran = webview->eval(editor_history_script(id == kUndoItem ? "undo" : "redo")); !ran) {
      log::warn(log::kAppLogTarget, "could not dispatch editor history: {}", ran.error().chain());
    }
  } else if (id == kQuitItem) {
    request_quit(app);
  } else if (id == kCheckUpdateItem) {
    if (auto window = app.window(kMainWindowLabel)) reveal_main_window(*window);
    if (auto emitted = app.emit(kCheckUpdateRequestedEvent, nullptr); !emitted) {
      log::error(log::kAppLogTarget, "[check update emit err] {}", emitted.error().chain());
    }
  }
}

}  // namespace quorvel::app
