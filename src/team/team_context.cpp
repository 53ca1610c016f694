/*
 * Builds the set of functions through which the team code reaches the application, and reads the
 * service address from the settings. The parts that need the application are filled only when one
 * is given, and the pause is built last because it copies the clock and the stop test set before
 * it.
 */
#include "team/team_context.h"

#include <algorithm>

#include "base/text.h"
#include "platform/desktop/opener.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"
#include "session/session_manager.h"
#include "settings/app_settings.h"

namespace quorvel::team {
namespace {

// Nothing notifies when a sign-in is cancelled or the application quits, so
// the pause looks again every `slice` of `clock`'s time.
void pause_in_slices(const Clock& clock, std::chrono::milliseconds wait,
                     std::chrono::milliseconds slice, const std::function<bool()>& done) {
  // Monotonic time keeps a change of the wall clock from stretching or cutting the wait.
  const auto until = clock.monotonic_now() + wait;
  while (!done()) {
    const auto now = clock.monotonic_now();
    if (now >= until) return;
    // The last slice is cut to what is left: a wait of 500 ms in slices of 200 sleeps about 200,
    // 200 and 100.
    sleep_through(clock, std::min<std::chrono::nanoseconds>(until - now, slice));
  }
}

}  // namespace

std::string configured_nimbra_base() {
  // Read anew on each call; a blank setting counts as none.
  const auto configured = settings::read_app_settings().team_service_url;
  if (configured && !text::trim(*configured).empty()) return std::string(text::trim(*configured));
  return std::string(kDefaultNimbraBase);
}

TeamContext application_team_context(shell::App* app) {
  return application_team_context(app, app ? app->runtime().shared_clock()
                                           : std::shared_ptr<const Clock>(SystemClock::instance()));
}

TeamContext application_team_context(shell::App* app, std::shared_ptr<const Clock> clock) {
  TeamContext context;
  context.clock = std::move(clock);
  context.env = projects::default_workspace_env();
  context.service_base = configured_nimbra_base;
  // The lambdas keep the bare pointer, so the application must outlive every copy of the context.
  if (app) {
    context.emit_nimbra_connect = [app](const nlohmann::ordered_json& payload) {
      (void)app->emit("nimbra_connect", payload);  // a failure to send is dropped
    };
    context.spawn = [app](std::function<void()> task) { app->spawn(std::move(task)); };
    context.client_version = app->settings().info.version;
    context.stopping = [app] { return app->runtime().stop_requested(); };
  }
  context.open_page = [](const std::string& url) {
    return desktop::system_opener()->open_uri(url);
  };
  context.sessions = [] { return session::application_manager(); };
  // Short slices, so that a cancelled sign-in stops waiting at once.
  context.pause = [stopping = context.stopping, clock = context.clock](
                      std::chrono::milliseconds wait, const std::function<bool()>& still_current) {
    pause_in_slices(*clock, wait, std::chrono::milliseconds(200),
                    [&] { return !still_current() || (stopping && stopping()); });
  };
  return context;
}

}  // namespace quorvel::team
