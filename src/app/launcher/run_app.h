// The application's assembly: `run_app` builds the logger, the panic log's
// terminate handler, the built-in configuration (on its 8 MiB thread), the
// window shell with the dispatch, the setup hook, the menu and the three
// event handlers, registers the six managed states in order, and runs the
// event loop, which ends the process through the shutdown sequence.
//
// The shell is the GTK window when a display is there, the loopback browser
// bridge when the user asks for it with `--browser`; without either, the
// program says how to reach it and ends.
//
// Threads: `run_app` runs on the main thread and does not return while the
// loop runs. `choose_shell` is pure.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.h"

namespace quorvel::app {

inline constexpr std::string_view kBrowserFlag = "--browser";
inline constexpr std::string_view kNoDisplayMessage =
    "quorvel found no display to open its window on; run `quorvel --browser` to serve the "
    "interface to a browser instead.";
// The bridge's /__test/ hooks are served only when this is "1" (and never in
// release builds).
inline constexpr std::string_view kTestHooksVariable = "QUORVEL_TEST_HOOKS";
// Under test hooks: the update feed's signing key (base64 of a minisign
// public key file) and a PEM file of the authorities its https is trusted by.
inline constexpr std::string_view kTestUpdateKeyVariable = "QUORVEL_TEST_UPDATE_KEY";
inline constexpr std::string_view kTestUpdateTrustVariable = "QUORVEL_TEST_UPDATE_TRUST";
inline constexpr int kNoDisplayStatus = 2;
inline constexpr int kStartFailedStatus = 1;

enum class ShellChoice { Window, Bridge, NoDisplay };

// `--browser` picks the bridge; otherwise DISPLAY or WAYLAND_DISPLAY (set
// and not empty) picks the window.
ShellChoice choose_shell(
    const std::vector<std::string>& arguments,
    const std::function<std::optional<std::string>(std::string_view)>& environment);

// Returns only when the application could not start (the status to exit
// with); a normal run ends inside the shutdown sequence.
int run_app(runtime::Runtime& entry_runtime, std::vector<std::string> arguments);

}  // namespace quorvel::app
