// What the team-service flows need of the application: where the workspace
// registry lives, the service's built-in address, the event to the
// interface, the opener of the service's pages, the live sessions, the
// clock that sign-ins read their deadlines from, and the pause between two
// polls of a sign-in. The application builds one with
// `application_team_context`; tests give their own.
//
// Threads: a context is copied into every task that uses it; its functions
// may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "projects/workspaces/workspace_registry.h"

namespace quorvel::session {
class SessionManager;
}
namespace quorvel::shell {
class App;
}

namespace quorvel::team {

// The team service's own deployment; settings.json's "teamServiceUrl"
// replaces it (the tests' fake service does).
inline constexpr std::string_view kDefaultNimbraBase = "https://api.zuf.dev/api";
inline constexpr std::string_view kNimbraConnectLogTarget = "qib_lib::nimbra_connect";
inline constexpr std::string_view kNimbraTeamLogTarget = "qib_lib::nimbra_team";

struct TeamContext {
  projects::WorkspaceEnv env;
  // The base address every sign-in starts against.
  std::function<std::string()> service_base;
  // Sends "nimbra_connect" with the payload; a failure is dropped.
  std::function<void(const nlohmann::ordered_json&)> emit_nimbra_connect;
  // Opens a page of the service in the user's browser.
  std::function<Result<void>(const std::string&)> open_page;
  // The application's live sessions; null when none are managed.
  std::function<std::shared_ptr<session::SessionManager>()> sessions;
  // The time of a sign-in's deadline and of the sessions' activity checks.
  std::shared_ptr<const Clock> clock = SystemClock::instance();
  // Waits between two polls; returns early when `still_current` turns false.
  std::function<void(std::chrono::milliseconds, const std::function<bool()>& still_current)> pause;
  // Starts a background task (the polling of a sign-in).
  std::function<void(std::function<void()>)> spawn;
  // True once the application is shutting down: a sign-in stops polling.
  std::function<bool()> stopping;
  std::string client_version = "1.0.20";
};

// The configured base ("teamServiceUrl" of the settings) or the built-in one.
std::string configured_nimbra_base();

// The context of the running application, its events sent through `app`
// and its time read from `clock` (by default the runtime's of `app`).
TeamContext application_team_context(shell::App* app);
TeamContext application_team_context(shell::App* app, std::shared_ptr<const Clock> clock);

}  // namespace quorvel::team
