// Quit confirmation. Choosing Quit does not end the program at once: the
// first request brings the main window forward and asks the page through the
// event "quit_requested"; the page answers with `confirm_quit` or
// `dismiss_quit`. A second request while one is unanswered, a poisoned quit
// lock or a failed emit quits at once, so pressing Ctrl+Q twice always quits.
//
// Threads: `request_quit`, `reveal_main_window`, `confirm_quit` and
// `dismiss_quit` run on the main thread (menu events and commands answered at
// once).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/poisonable.h"
#include "base/result.h"
#include "platform/shell/shell.h"

namespace quorvel::app {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kQuitRequestedEvent = "quit_requested";
inline constexpr std::string_view kQuitLogTarget = "qib_lib::quit";
inline constexpr int kQuitExitCode = 0;

// Managed state: true while a quit request waits for the page's answer.
struct PendingQuit {
  Poisonable<bool> pending{false};
};

// The quit request of the menu item "quit". Holds the quit lock while it
// reveals the window and emits, so a second request waits and then quits.
void request_quit(shell::App& app);

// Un-minimises, shows and focuses `window`, each step whatever the others
// did; failures are logged as warnings.
void reveal_main_window(const shell::Window& window);

// The command `confirm_quit`: asks the shell to exit with code 0. The command
// answers null.
void confirm_quit(shell::App& app);

// The command `dismiss_quit`: clears the pending flag unless the lock is
// poisoned. The command answers null.
void dismiss_quit(shell::App& app);

}  // namespace quorvel::app

namespace quorvel::shell {
template <>
struct StateName<app::PendingQuit> {
  static constexpr std::string_view value = "qib_lib::quit::PendingQuit";
};
}  // namespace quorvel::shell
