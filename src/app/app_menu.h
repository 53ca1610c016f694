// The application menu: four submenus ("quorvel", "Edit", "View", "Window")
// of the shell's predefined items and four of the program's own items,
// "check_update", "quit", "edit_undo" and "edit_redo", whose menu events
// `handle_menu_event` turns into an update-check request to the page, a quit
// request, or an undo or redo handed to the page's focused element.
//
// The predefined Services, Hide, Hide Others and Show All items have no
// meaning outside macOS and are left out.
//
// Threads: both functions run on the main thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/shell/shell.h"

namespace quorvel::app {

inline constexpr std::string_view kCheckUpdateItem = "check_update";
inline constexpr std::string_view kQuitItem = "quit";
inline constexpr std::string_view kUndoItem = "edit_undo";
inline constexpr std::string_view kRedoItem = "edit_redo";
inline constexpr std::string_view kCheckUpdateRequestedEvent = "check_update_requested";

Result<shell::Menu> build_app_menu(shell::App& app);

// Compares `id` exactly; any other id does nothing.
void handle_menu_event(shell::App& app, std::string_view id);

// The page script for "undo" or "redo": the cancelable "quorvel:history"
// event to the focused element, and the page's own command when nothing
// cancelled it.
std::string editor_history_script(std::string_view action);

}  // namespace quorvel::app
