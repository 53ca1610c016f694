/*
 * Fills the table of functions through which issue tasks reach the rest of the application. Reads
 * that only inform (a session's runs, whether a session exists) turn a failure into an empty or
 * negative answer, while the start check and the send return their errors. The functions that
 * emit, spawn and pause hold a reference to the application, so the table must not be used after
 * it is gone.
 */
#include "app/issue_wiring.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/dispatch.h"
#include "app/launch_tasks.h"
#include "app/workflow_wiring.h"
#include "base/app_data_dir.h"
#include "harness/agent_files.h"
#include "projects/github/github_account.h"
#include "projects/workspaces/workspace_registry.h"
#include "session/session_manager.h"
#include "store/session_index.h"
#include "workflow/runs/start_blockers.h"
#include "workflow/store/workflow_store.h"
#include "workflow/summaries/run_views.h"

namespace quorvel::app {
namespace {

// An unresolved data directory or a failed listing gives the same empty list as a session without
// runs, so an empty result does not prove that there were none.
std::vector<issue_tasks::SessionRun> session_runs(std::string_view session_id) {
  std::vector<issue_tasks::SessionRun> runs;
  const auto home = app_data_dir();
  if (!home) return runs;
  auto listed =
      workflow::list_session_runs(workflow::store::workflow_database_path(*home), session_id);
  if (!listed) return runs;
  for (auto& run : *listed)
    runs.push_back(issue_tasks::SessionRun{std::move(run.workflow), run.status,
                                           std::move(run.reason), run.created_at});
  return runs;
}

// Has three outcomes: an error when the roster cannot be loaded, an empty optional when nothing
// blocks the start, and a text for the user when something does.
Result<std::optional<std::string>> issue_workflow_blocker() {
  const auto roster = QV_TRY(load_workflow_roster());
  const auto entry =
      std::ranges::find_if(roster, [](const auto& e) { return e.spec.name == "triage"; });
  // A roster without the "triage" workflow reports no blocker here; the seat check below needs an
  // entry to look at.
  if (entry == roster.end()) return std::optional<std::string>();
  const auto seats = workflow::list_workflow_seats(entry->spec);
  // One seat with another provider is enough to block: seats on zuf, zuf and another provider give
  // false. A workflow without seats gives true and goes on to the general start check.
  const bool built_in =
      std::ranges::all_of(seats, [](const auto& seat) { return seat.seat->provider == "zuf"; });
  if (!built_in)
    return std::optional<std::string>(
        fmt::format("{} has a seat off zuf's included model, so issue tasks cannot run it. Choose "
                    "\u201cReset to the shipped definition\u201d on its row in the Workflows tab "
                    "of the Workflows view.",
                    entry->spec.title));
  // Reached only once every seat has passed, so the advice about resetting the definition takes
  // precedence over any general blocker.
  return workflow::workflow_start_blocker(runs_roster(roster), "triage");
}

// Always asks for a new session under the id the caller chose, in the sandbox harness and with
// permission prompts bypassed. The project serves as the working directory, and the base commit as
// the commit the session starts from.
Result<void> send_into_cloud_session(const issue_tasks::SessionSend& send) {
  auto manager = session::application_manager();
  if (!manager) return fail(std::string(session::kNotRunning));
  session::SendRequest request;
  request.session_id = send.session_id;
  request.prompt = send.prompt;
  request.harness = events::HarnessKind::pi_sandbox();
  request.model = send.model;
  request.permission_mode = store::PermissionMode::kBypassPermissions;
  request.cwd = send.project;
  request.is_new_session = true;
  request.start_commit = send.base_commit;
  // The value of a successful send is dropped; the caller learns only whether it succeeded.
  QV_TRY(manager->send_msg(request));
  return ok();
}

issue_tasks::SharedIssueTaskServices make_services(shell::App& app) {
  auto services = std::make_shared<issue_tasks::IssueTaskServices>();
  services->github.env = projects::default_workspace_env();
  services->session_runs = session_runs;
  // The lookup has two layers: it may fail, or succeed without finding a row. Only a found row
  // counts as present, so a failed lookup reads as absent.
  services->session_present = [](std::string_view session_id) {
    auto row = store::session_index().find_session_item(session_id);
    return row && row->has_value();
  };
  services->issue_workflow_blocker = issue_workflow_blocker;
  services->send = send_into_cloud_session;
  // Stores the function itself, so the skills directory is resolved when a task needs it.
  services->skills_dir = harness::user_skills_dir;
  services->emit = [&app](std::string_view event, const nlohmann::ordered_json& payload) {
    (void)app.emit(event, payload);  // a failure to emit is dropped
  };
  // The work is moved to the worker pool, so the call does not wait for it to finish.
  services->spawn = [&app](std::function<void()> work) { app.spawn(std::move(work)); };
  services->pause = [&app](std::chrono::milliseconds delay) {
    return pause_on_runtime(app.runtime(), delay);
  };
  services->cloud_changes.run_gh = [](const std::filesystem::path& project,
                                      const std::vector<std::string>& args) {
    return projects::run_gh_in_project(projects::default_workspace_env(),
                                       projects::default_github_tools(), project.string(), args);
  };
  // Only the address is stored. It is the application's own change lock, so changes made by issue
  // tasks take turns with the other holders of that lock.
  services->cloud_changes.change_lock = &repository_change_lock();
  return services;
}

}  // namespace

issue_tasks::SharedIssueTaskServices issue_task_services(shell::App& app) {
  return make_services(app);
}

}  // namespace quorvel::app
