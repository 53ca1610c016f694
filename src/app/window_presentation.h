// Window presentation: whether the main window can be seen and whether the
// machine is asleep, numbered by a revision and published to the page as the
// event "window_presentation", so terminal panes draw only when it matters.
//
// `refresh_window_presentation` is the shell's presentation handler: the
// backend raises it with no sleeping value whenever the main window's mapped,
// iconified or visibility state changes, and the refresh reads the window's
// occlusion. Sleep and wake come from logind's `PrepareForSleep` signal on the
// system bus (`watch_system_sleep`).
//
// Threads: `refresh_window_presentation` runs on the main thread, one at a
// time, so events leave in revision order. `WindowPresentationState` may be
// read from any thread. A `SleepObserver` calls its callback on a thread of
// its own, and connects there too: starting one never waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/quit.h"
#include "platform/desktop/login_manager.h"
#include "platform/shell/shell.h"

namespace quorvel::app {

inline constexpr std::string_view kWindowPresentationEvent = "window_presentation";

struct PresentationSnapshot {
  std::uint64_t revision = 0;
  bool occluded = false;
  bool sleeping = false;
  bool operator==(const PresentationSnapshot&) const = default;
};

// Managed state. A poisoned lock is used all the same: the three fields are
// each written whole.
struct WindowPresentationState {
  Poisonable<PresentationSnapshot> snapshot;
  PresentationSnapshot current() { return *snapshot.lock(); }
};

// {"revision":N,"occluded":B,"sleeping":B}, keys in this order: the payload
// of "window_presentation" and the answer of `window_presentation_state`.
shell::Json window_presentation_payload(const PresentationSnapshot& snapshot);

// Reads the main window's occlusion (a missing window or an unreadable state
// keeps the stored value), takes `sleeping` when given, and on any change
// bumps the revision and emits the event when the main window exists. Emit
// failures are dropped: the next change publishes a newer snapshot.
void refresh_window_presentation(shell::App& app, std::optional<bool> sleeping);

// logind's sleep signal, from the desktop layer.
using desktop::SleepObserver;

// The observer the setup hook keeps: each signal is raised on the main thread
// as `app.presentation_changed(sleeping)`. `app` must outlive it.
std::unique_ptr<SleepObserver> watch_system_sleep(shell::App& app);

}  // namespace quorvel::app

namespace quorvel::shell {
template <>
struct StateName<app::WindowPresentationState> {
  static constexpr std::string_view value = "qib_lib::window_presentation::WindowPresentationState";
};
}  // namespace quorvel::shell
