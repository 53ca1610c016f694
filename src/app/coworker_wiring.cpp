/*
 * Fills the coworker area's service structs with closures over the `gh` runner, the sign-in
 * leases, the session manager and the session index. The commands take the whole set, while the
 * poll takes just the local start and the lender, made anew for each pass. Closures that need the
 * application hold it by reference, so it must outlive the services and the jobs spawned through
 * them.
 */
#include "app/coworker_wiring.h"

#include "app/project_hooks.h"
#include "login/lend.h"
#include "projects/github/github_account.h"
#include "projects/workspaces/workspace_registry.h"
#include "sandbox/management/repository_lookups.h"
#include "session/session_manager.h"
#include "store/session_index.h"

namespace quorvel::app {

coworkers::CoworkerServices coworker_services() {
  coworkers::CoworkerServices services;
  services.repository = [](const std::string& project) {
    return projects::run_gh_in_project(
        projects::default_workspace_env(), github_tools(), project,
        {"repo", "view", "--json", "nameWithOwner", "-q", ".nameWithOwner"});
  };
  services.local_start = coworker_local_start;
  services.lender = coworker_sign_in_lender();
  return services;
}

coworkers::SignInLender coworker_sign_in_lender() {
  coworkers::SignInLender lender;
  lender.lend = [](std::string_view provider) -> Result<nlohmann::ordered_json> {
    const auto lease = QV_TRY(login::lend_sign_in(provider));
    // The lease goes through text, which yields the ordered JSON type the lender must return, with
    // the fields in the order they were dumped.
    return nlohmann::ordered_json::parse(login::serialize_lease(lease).dump());
  };
  lender.failure_kind = [](const Error& error) {
    // The unreachable case leaves the switch and shares the last return with any value not named
    // here, so just the two named kinds are reported as missing or expired.
    switch (login::is_sign_in_failure(error)) {
      case login::SignInFailure::kMissing:
        return coworkers::SignInFailure::kMissing;
      case login::SignInFailure::kExpired:
        return coworkers::SignInFailure::kExpired;
      case login::SignInFailure::kUnreachable:
        break;
    }
    return coworkers::SignInFailure::kUnreachable;
  };
  return lender;
}

coworkers::LocalStartServices coworker_local_start(shell::App& app) {
  coworkers::LocalStartServices services;
  services.send = [&app](const session::SendRequest& request) -> Result<void> {
    // The manager is looked up at each send, so these services can be made before one is
    // installed; until then a send fails with `kNotRunning`.
    auto manager = app.try_state<session::SessionManager>();
    if (!manager) return fail(std::string(session::kNotRunning));
    (void)QV_TRY(manager->send_msg(request));
    return ok();
  };
  services.session_exists = [](std::string_view session_id) -> Result<bool> {
    // A failed read of the index stays an error, so the caller can tell it from a session that is
    // not there.
    return QV_TRY(store::session_index().find_session_item(session_id)).has_value();
  };
  services.default_branch = [](const std::string& project) {
    return sandbox::github_default_branch(project, {}, github_tools());
  };
  services.spawn = [&app](std::function<void()> job) { app.spawn(std::move(job)); };
  services.changed = [&app](std::string_view task_id, bool started, std::string_view error) {
    shell::Json payload{{"taskId", task_id}, {"started", started}};
    // The page gets null, not an empty string, when there is no error: a start that went well
    // sends `started` true and `error` null.
    payload["error"] = error.empty() ? shell::Json(nullptr) : shell::Json(error);
    (void)app.emit(coworkers::kTaskChangedEvent, payload);
  };
  return services;
}

void poll_coworkers_once(shell::App& app) {
  coworkers::PollServices services;
  services.start = coworker_local_start(app);
  services.lender = coworker_sign_in_lender();
  (void)coworkers::run_coworker_poll(services);
}

}  // namespace quorvel::app
