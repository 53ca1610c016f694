/*
 * Merges window and sleep readings into one shared snapshot and tells the page when it differs
 * from the last. A refresh reads the window before taking the lock, compares and updates under it,
 * and emits a copy after releasing it.
 */
#include "app/window_presentation.h"

#include <utility>

namespace quorvel::app {

shell::Json window_presentation_payload(const PresentationSnapshot& snapshot) {
  shell::Json payload = shell::Json::object();
  payload["revision"] = snapshot.revision;
  payload["occluded"] = snapshot.occluded;
  payload["sleeping"] = snapshot.sleeping;
  return payload;
}

void refresh_window_presentation(shell::App& app, std::optional<bool> sleeping) {
  auto window = app.window(kMainWindowLabel);
  std::optional<bool> occluded_reading = window ? window->occluded() : std::nullopt;

  auto state = app.state<WindowPresentationState>();
  std::optional<PresentationSnapshot> changed;
  {
    auto snapshot = state->snapshot.lock();
    bool occluded = occluded_reading.value_or(snapshot->occluded);
    bool asleep = sleeping.value_or(snapshot->sleeping);
    if (occluded != snapshot->occluded || asleep != snapshot->sleeping) {
      snapshot->occluded = occluded;
      snapshot->sleeping = asleep;
      // Counts changes, not calls: at revision 4 and awake, a refresh with `sleeping` true gives
      // 5, and repeating it leaves 5. A change without a window still counts, though no event is
      // sent for it.
      ++snapshot->revision;
      changed = *snapshot;
    }
  }
  // Emitted outside the lock: the command may read the snapshot meanwhile.
  if (changed && window)
    (void)app.emit(kWindowPresentationEvent, window_presentation_payload(*changed));
}

std::unique_ptr<SleepObserver> watch_system_sleep(shell::App& app) {
  // The callback arrives on the observer's own thread, so it only queues the work for the main
  // thread.
  return SleepObserver::start([&app](bool sleeping) {
    app.run_on_main([&app, sleeping] { app.presentation_changed(sleeping); });
  });
}

}  // namespace quorvel::app
