#include "app/launch_tasks.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "app/coworker_wiring.h"
#include "app/dispatch.h"
#include "app/engine_wiring.h"
#include "app/intake_wiring.h"
#include "app/issue_wiring.h"
#include "app/keep_awake.h"
#include "app/store_services.h"
#include "app/usage_analytics.h"
#include "attachments/clipboard_prune.h"
#include "autofix/commands.h"
#include "base/app_data_dir.h"
#include "base/log.h"
#include "base/log_targets.h"
#include "chat_search/chat_search_cache.h"
#include "events/parse_failure_log.h"
#include "git/worktree_cleanup.h"
#include "harness/executor_registry.h"
#include "harness/launch_folders.h"
#include "harness/model_catalogue.h"
#include "issue_tasks/issue_hooks.h"
#include "issue_tasks/triage_recovery.h"
#include "platform/desktop/trash.h"
#include "platform/process/run.h"
#include "platform/shell/window_state.h"
#include "projects/files/file_index.h"
#include "projects/team/key_bookkeeping.h"
#include "sandbox/cloudflare/cloud_waits.h"
#include "sandbox/events/lifecycle_event.h"
#include "sandbox/retire/retire.h"
#include "session/idle_watch.h"
#include "session/sandbox/attach_tasks.h"
#include "session/sandbox/sweep/sandbox_sweep.h"
#include "session/session_manager.h"
#include "settings/analytics.h"
#include "settings/app_settings.h"
#include "settings/model_lists.h"
#include "store/session_index.h"
#include "team/connection_events.h"
#include "transcription/output_mute.h"
#include "transcription/recordings.h"
#include "workflow/log_targets.h"
#include "workflow/runs/launch_registry.h"
#include "workflow/runs/run_loading.h"
#include "workflow/store/listings.h"
#include "workflow/store/lookups.h"
#include "workflow/store/maintenance.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::app {

LaunchSettings read_launch_settings(const std::filesystem::path& data_dir) {
  // The forgiving reader: a missing file gives the defaults, a damaged one
  // the fallback (analytics and keep-awake off).
  auto loaded = settings::load_settings(data_dir);
  const settings::AppSettings stored = loaded ? *loaded : settings::fallback_settings();
  return LaunchSettings{.analytics_enabled = stored.analytics_enabled,
                        .keep_awake = stored.keep_awake};
}

std::atomic<bool>& analytics_enabled_flag() { return settings::analytics_enabled_flag(); }

bool pause_on_runtime(const runtime::Runtime& runtime, std::chrono::nanoseconds delay) {
  const Clock& clock = runtime.clock();
  const std::stop_token stop = runtime.stop_token();
  std::mutex mutex;
  std::condition_variable woken;
  const auto wake = [&] {
    std::lock_guard hold(mutex);
    woken.notify_all();
  };
  // Dropped after the lock below is released: both callbacks take it.
  const ClockListener listener = clock.listen(wake);
  const std::stop_callback on_stop(stop, wake);
  std::unique_lock hold(mutex);
  const auto until = clock.monotonic_now() + delay;
  while (!stop.stop_requested()) {
    if (clock.monotonic_now() >= until) return true;
    clock.wait_until(woken, hold, until);
  }
  return false;
}

// Each member below calls into the area that owns its work; the comment on
// each names that area.

// The sandbox area: re-attaches a session whose agent link dropped mid-turn,
// after the back-off of its quick drops (cut short when the runtime stops).
void AreaServices::reattach_dropped_sandbox_link(shell::App& app, const std::string& session_id) {
  auto manager = app.try_state<session::SessionManager>();
  if (!manager) return;
  auto services = session_sandbox_services(app);
  services.manager = std::move(manager);
  const runtime::Runtime& runtime = app.runtime();
  session::sandbox::reattach_dropped_sandbox_link(
      services, session_id, runtime.clock().wall_now(),
      [&runtime](std::chrono::seconds delay) { (void)pause_on_runtime(runtime, delay); });
}
// The issues area: sends again the triage deletes the last launch left.
void AreaServices::recover_triage_runs(shell::App& app) {
  issue_tasks::recover_triage_runs(issue_task_services(app));
}
// The coworker area: one poll of the coworker service.
void AreaServices::coworker_poll(shell::App& app) { poll_coworkers_once(app); }
// The issues area: from here on the workflow runs' changes reach the issue
// tasks; then the pull requests the last launch left unfinished are resumed.
void AreaServices::resume_issue_tasks(shell::App& app) {
  install_issue_task_notifier();
  issue_tasks::resume_issue_tasks_at_launch(issue_task_services(app));
}
// Revokes the team-service keys no registered workspace uses any more, then
// asks the team service how this computer stands in each connected workspace.
void AreaServices::workspace_credentials_startup_pass(shell::App& app) {
  projects::sweep_keys_at_launch(projects::default_workspace_env());
  team::refresh_standings_at_launch(team::application_team_context(&app));
}
// Restores the stored pull-request autofix watches.
void AreaServices::restore_autofix_watches(shell::App& app) {
  autofix::application_autofix_watches(app)->restore();
}
namespace {

// Sessions with a sandboxed workflow run going on: running, cancelling, or
// paused while its last attempt runs.
Result<std::vector<std::string>> sessions_with_sandboxed_runs() {
  auto home = QV_TRY(app_data_dir());
  auto store = QV_TRY(workflow::store::open_workflow_store(
      workflow::store::workflow_database_path(home), workflow::store::current_host_epoch()));
  return workflow::store::waiting_cloud_workflow_sessions(store);
}

}  // namespace

// The sandbox area: attaches, once at launch, the sandboxed sessions left
// working in the cloud.
void AreaServices::attach_waiting_cloud_workflows(shell::App& app) {
  auto manager = app.try_state<session::SessionManager>();
  if (!manager) return;
  auto workflow_sessions = sessions_with_sandboxed_runs();
  if (!workflow_sessions) {
    log::warn(log::kAppLogTarget, "[cloud workflow attach err] {}",
              workflow_sessions.error().chain());
    return;
  }
  auto services = session_sandbox_services(app);
  services.manager = std::move(manager);
  session::sandbox::attach_waiting_cloud_workflows(services, *workflow_sessions,
                                                   sandbox::session_turn_open);
}
// After the store's work (the status reset first), the follow-ups the last
// run left queued are announced in their sessions.
void AreaServices::store_startup_work(shell::App& app, const store::StartupTasks& tasks) {
  store::migrate_worktrees_at_startup(store::session_index(), tasks, worktree_repair_services());
  announce_restored_follow_ups(app);
}
void announce_restored_follow_ups(shell::App& app) {
  if (auto manager = app.try_state<session::SessionManager>())
    manager->announce_restored_follow_ups();
}
// Dictation: moves recordings more than seven days old to the Trash.
void AreaServices::clean_up_recordings(shell::App&) {
  transcription::clean_up_recordings(
      [](const std::filesystem::path& path) { return desktop::move_to_trash(path); });
}
Result<bool> session_has_active_workflow_run(std::string_view session_id) {
  auto home = QV_TRY(app_data_dir());
  return workflow::session_has_active_run(workflow::store::workflow_database_path(home),
                                          session_id);
}

// The sessions area: stops the agents of sessions quiet for their idle minutes,
// then re-evaluates keep-awake.
void AreaServices::idle_sweep(shell::App& app) {
  auto manager = app.try_state<session::SessionManager>();
  if (!manager) return;
  auto& watch = session::application_idle_watch();
  watch.set_hooks({.session_has_active_run = session_has_active_workflow_run});
  watch.run_pass(*manager, app.runtime().clock().monotonic_now());
  refresh_keep_awake(manager.get());
  // Housekeeping: an idle chat-search cache and the file finder's idle
  // indexes go.
  (void)chat_search::release_idle_chat_search_cache(app.runtime().clock().monotonic_now());
  (void)projects::evict_idle_file_indexes(session::kFileIndexIdle);
}
// The sandbox area: one round of the sandbox sweep; sessions not reached
// when the runtime stops are left for the next launch.
void AreaServices::sandbox_sweep(shell::App& app) {
  auto manager = app.try_state<session::SessionManager>();
  if (!manager) return;
  sandbox::SweepServices services;
  services.manager = std::move(manager);
  services.live_sandbox_run = [](std::string_view session_id) -> Result<bool> {
    auto home = QV_TRY(app_data_dir());
    return workflow::store::session_has_live_sandbox_run(
        workflow::store::workflow_database_path(home), session_id);
  };
  services.emit_lifecycle = [&app](std::string_view session_id, sandbox::SandboxPhase phase,
                                   std::string_view message) {
    sandbox::emit_sandbox_lifecycle(app, session_id, phase, message);
  };
  sandbox::run_sandbox_sweep_round(services,
                                   sandbox::sweep_limits(settings::read_app_settings().sandbox),
                                   app.runtime().stop_token());
}
// The managed-worktree sweep within the worktree limits; worktrees of live
// sessions stay.
void AreaServices::worktree_sweep(shell::App&) { git::sweep_managed_worktrees(session_hooks()); }
// The workflow store's maintenance pass: pruning and the Trash sweep.
void AreaServices::workflow_maintenance(shell::App&) {
  namespace wf = workflow::store;
  auto home = app_data_dir();
  if (!home) {
    log::warn(workflow::kWorkflowStoreLogTarget, "[workflow] maintenance: {}",
              home.error().chain());
    return;
  }
  wf::run_workflow_maintenance(wf::workflow_database_path(*home), wf::current_host_epoch(),
                               &wf::session_ids_from_index, &desktop::move_to_trash);
}
void AreaServices::workflow_maintenance_after_setup(shell::App&,
                                                    const std::filesystem::path& database_path,
                                                    const std::string& host_epoch) {
  workflow::store::run_workflow_maintenance(
      database_path, host_epoch, &workflow::store::session_ids_from_index, &desktop::move_to_trash);
}
// Housekeeping at start and with each maintenance pass: the parse-failure
// log is rotated here; pruning old pasted pictures and retiring sandbox
// disks join it with their areas.
void AreaServices::run_housekeeping(shell::App& app) {
  updater::prune_after_start();
  updater::remove_stale_update_downloads(app, app.runtime().clock().wall_now());
  const auto trash = [](const std::filesystem::path& path) { return desktop::move_to_trash(path); };
  auto app_dir = app_data_dir();
  if (!app_dir) {
    log::warn(kHousekeepingLogTarget, "[housekeeping] no app directory: {}",
              app_dir.error().chain());
    return;
  }
  if (auto pruned =
          attachments::prune_clipboard_pictures(*app_dir, app.runtime().clock().wall_now(), trash);
      !pruned) {
    log::warn(kHousekeepingLogTarget, "[housekeeping] clipboard prune: {}", pruned.error().chain());
  } else if (*pruned > 0) {
    log::info(kHousekeepingLogTarget,
              "[housekeeping] moved {} pasted images older than 30 days to the Trash", *pruned);
  }
  auto& failures = events::parse_failure_log();
  failures.set_trash(trash);
  (void)failures.rotate_at_start();  // failures are logged as warnings there
  if (auto disks = sandbox::retire_local_sandbox_disks(*app_dir, trash); !disks) {
    log::warn(kHousekeepingLogTarget, "[housekeeping] retired sandbox disks: {}",
              disks.error().chain());
  } else {
    for (const auto& disk : *disks) {
      log::info(kHousekeepingLogTarget, "[housekeeping] moved retired sandbox disk {} to the Trash",
                disk.string());
    }
  }
  // The launch folders (secrets included) of agent runs whose process was killed.
  if (auto home = app_data_dir()) harness::sweep_stale_launch_folders(*home);
}
// The agent harness: asks pi for the model catalogue and emits "models_changed".
void AreaServices::refresh_model_catalogue(shell::App& app) {
  auto catalogue = harness::process_model_catalogue();
  catalogue->set_emitter([&app] { (void)app.emit(settings::kModelsChangedEvent, nullptr); });
  (void)catalogue->refresh();  // warms the memory from the disk copy or the agent
}
// The analytics client: posts the event to the configured collector.
Result<void> AreaServices::send_analytics_event(shell::App&, std::string_view event) {
  return send_usage_event(configured_analytics_url(), event);
}
// The settings area: its forgiving reader of "settings.json".
LaunchSettings AreaServices::read_settings(const std::filesystem::path& data_dir) {
  return read_launch_settings(data_dir);
}

// The window shell: the window-state file (size, position, maximized of "main").
Result<void> AreaServices::save_window_state(shell::App& app) {
  return shell::save_window_state(app);
}
// The agent harness: ends the agent shells and their descendants, bounded waits.
void AreaServices::stop_agent_shells() {
  // The sessions' agents first, so their fences close and their queues
  // settle; then whatever else is registered. Failures are logged inside;
  // the exit goes on either way.
  if (auto sessions = session::application_manager()) sessions->stop_agent_shells();
  (void)harness::executor_registry().stop_agent_shells();
  // The cloud client's pauses and credential refreshers end, so the workers
  // they run on can be joined.
  sandbox::stop_cloud_waits();
}
// Stops a running "pi update --models" (its child would go on writing into
// the agent folder after the exit), waits a little for the background work,
// and clears the emitter.
void AreaServices::detach_model_catalogue() {
  (void)harness::process_model_catalogue()->shut_down();
}
void AreaServices::release_keep_awake() { app::release_keep_awake(); }
// The terminal area: closes every terminal session and hangs its shell up;
// the process then ends without waiting for the terminals' threads.
void AreaServices::close_all_terminals(TerminalState& terminals) {
  terminals.close_all_terminals();
}
// The store: writes "index.json" when it has unsaved changes, never waiting.
void AreaServices::flush_session_index_at_exit() {
  store::session_index().flush_session_index_at_exit();
}
// The workflow intake: waits at most a second for queued judgement writes.
void AreaServices::flush_judgement_writes_at_quit() { finish_intake_writes(); }
// Dictation: puts back the output mute state it changed.
void AreaServices::restore_output_mute() { transcription::application_output_mute().restore(); }
// Child processes: the runs still in flight (a git, a gh) end as their time
// limits would end them, a git asked first so that it removes its locks;
// the process ends without joining the threads that wait for them.
void AreaServices::end_child_runs() {
  constexpr std::chrono::seconds kRunsEndWait{4};
  if (const auto left = process::end_runs_in_flight(kRunsEndWait); left > 0) {
    log::warn(log::kAppLogTarget, "[shutdown] {} child runs had not ended in {}s", left,
              kRunsEndWait.count());
  }
}

}  // namespace quorvel::app
