// The GTK window as a module the program loads only when it opens a window:
// browser mode and the headless core never map GTK or WebKitGTK (about a
// third of the core's resident memory at start). The module,
// libquorvel_window.so, is built beside the executable and exports one
// entry that builds a `GtkApp` from the settings it is given.
//
// Threads: the entry is called once, on the main thread, which then runs the
// app it returns.
#pragma once

#include <string_view>

#include "platform/shell/shell.h"

namespace quorvel::shell {

inline constexpr std::string_view kWindowModuleName = "libquorvel_window.so";
inline constexpr char kWindowModuleEntry[] = "quorvel_new_window_app";

// Takes the settings (moved from); returns a new app the caller owns, or
// null when the window could not be built.
using WindowModuleEntry = App* (*)(ShellSettings* settings);

}  // namespace quorvel::shell
