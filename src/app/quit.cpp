#include "app/quit.h"

#include "base/log.h"

namespace quorvel::app {

void request_quit(shell::App& app) {
  auto state = app.state<PendingQuit>();
  auto pending = state->pending.lock();
  // A poisoned flag cannot be trusted to say whether the page was asked, and
  // a user who cannot quit is worse off than one who quits unasked.
  if (pending.poisoned() || *pending) {
    app.request_exit(kQuitExitCode);
    return;
  }
  *pending = true;
  if (auto window = app.window(kMainWindowLabel)) reveal_main_window(*window);
  auto emitted = app.emit(kQuitRequestedEvent, nullptr);
  if (!emitted) {
    log::error(kQuitLogTarget, "[quit request emit err] {}", emitted.error().chain());
    app.request_exit(kQuitExitCode);
  }
}

void reveal_main_window(const shell::Window& window) {
  if (auto done = window.unminimize(); !done)
    log::warn(kQuitLogTarget, "[reveal unminimize] {}", done.error().chain());
  if (auto done = window.show(); !done)
    log::warn(kQuitLogTarget, "[reveal show] {}", done.error().chain());
  if (auto done = window.set_focus(); !done)
    log::warn(kQuitLogTarget, "[reveal focus] {}", done.error().chain());
}

void confirm_quit(shell::App& app) { app.request_exit(kQuitExitCode); }

void dismiss_quit(shell::App& app) {
  auto state = app.state<PendingQuit>();
  auto pending = state->pending.lock();
  if (!pending.poisoned()) *pending = false;
}

}  // namespace quorvel::app
