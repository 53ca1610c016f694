#include "app/setup_hook.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <vector>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/log_targets.h"
#include "base/panic_log.h"
#include "events/data_dir.h"
#include "git/library/libgit2.h"
#include "platform/command/command.h"
#include "projects/workspaces/workspace_lookups.h"
#include "session/session_manager.h"
#include "settings/analytics.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::app {

Launch::Launch(SetupOptions options) : options_(std::move(options)) {
  if (!options_.services) options_.services = std::make_shared<AreaServices>();
  if (!options_.data_dir) options_.data_dir = [] { return app_data_dir(); };
}

Launch::~Launch() {
  // The store's hook refers to this launch and its App.
  if (installed_setup_hook_) workflow::store::set_after_first_setup({});
  std::vector<runtime::Timer> timers;
  {
    // Cancelled outside the lock: a running pass takes it to schedule the next.
    std::lock_guard lock(timers_mutex_);
    stopping_ = true;
    timers = std::move(timers_);
    timers.push_back(std::move(maintenance_timer_));
    timers.push_back(std::move(sandbox_sweep_timer_));
    timers.push_back(std::move(worktree_sweep_timer_));
    timers.push_back(std::move(coworker_poll_timer_));
  }
  for (auto& timer : timers) timer.cancel();
}

void Launch::start(shell::App& app, std::string_view name, std::move_only_function<void()> task) {
  if (options_.start_task) {
    options_.start_task(app, name, std::move(task));
  } else {
    app.spawn(std::move(task));
  }
}

void Launch::start_periodic(shell::App& app, std::string_view name, std::chrono::seconds period,
                            void (AreaServices::*run)(shell::App&)) {
  auto services = options_.services;
  start(app, name, [services, run, &app] { (services.get()->*run)(app); });
  auto timer = app.runtime().every(period, [services, run, &app] { (services.get()->*run)(app); });
  std::lock_guard lock(timers_mutex_);
  timers_.push_back(std::move(timer));
}

std::filesystem::path panic_log_dir(const shell::App& app) {
  auto dir = app.paths().log_dir();
  if (dir) return *dir;
  return app.paths().temp_dir() / "quorvel";
}

namespace {

// What writers killed half way left (some hold keys) goes before any writer
// runs: the state files' folders, each workspace's own, and the window state's.
void remove_stale_state_temporaries(const shell::App& app, const std::filesystem::path& data_dir) {
  std::vector<std::filesystem::path> folders = {data_dir, data_dir / events::kSessionsFolder};
  std::error_code error;
  for (std::filesystem::directory_iterator it(data_dir / projects::kWorkspacesFolderName, error),
       end;
       !error && it != end; it.increment(error)) {
    folders.push_back(it->path());
  }
  if (auto config = app.paths().config_dir()) folders.push_back(*config);
  std::size_t removed = 0;
  for (const auto& folder : folders) removed += remove_stale_temporary_files(folder);
  if (removed > 0)
    log::info(log::kAppLogTarget, "[startup] removed {} temporary files left by interrupted writes",
              removed);
}

}  // namespace

Result<void> Launch::setup(shell::App& app) {
  // 1. Attachment files may be served to the page.
  auto data_dir = options_.data_dir();
  if (!data_dir) {
    return fail(Error::with_cause("The attachments folder could not be added to the asset scope.",
                                  data_dir.error()));
  }
  app.asset_scope().allow_directory(*data_dir / kAttachmentsFolder, /*recursive=*/true);
  remove_stale_state_temporaries(app, *data_dir);

  // 2. Panics go to panic.log, and so do faults that escape command bodies.
  install_panic_log(panic_log_dir(app));
  install_store_setup_hook(app);

  // 3. Re-attach a session's agent link when its cloud link drops. Only core
  // emits reach this listener, never the page's.
  auto services = options_.services;
  if (listening_app_ && link_listener_) listening_app_->unlisten(*link_listener_);
  listening_app_ = &app;
  link_listener_ = app.listen(std::string(session::kSandboxLinkDroppedEvent),
                              [this, services, &app](const shell::Json& payload) {
                                if (!payload.is_string()) return;
                                start(app, "reattach_dropped_sandbox_link",
                                      [services, &app, session = payload.get<std::string>()] {
                                        services->reattach_dropped_sandbox_link(app, session);
                                      });
                              });

  // 4. The store's start-up task, which starts the other launch tasks.
  start(app, "migrate_worktrees_at_startup", [this, &app] { startup_task(app); });

  // 5. Housekeeping.
  start(app, "run_housekeeping", [services, &app] { services->run_housekeeping(app); });
  // The in-process git library's start loads the system's certificates (a
  // few milliseconds of CPU); begun here, the interface's first working
  // status does not share its time with it.
  start(app, "start_git_library", [] { git::library::init_library(); });

  // 6. The model catalogue, on the runtime the main thread runs inside.
  if (options_.start_task || options_.entry_runtime == nullptr) {
    start(app, "refresh_model_catalogue",
          [services, &app] { services->refresh_model_catalogue(app); });
  } else {
    options_.entry_runtime->spawn([services, &app] { services->refresh_model_catalogue(app); });
  }

  // 7. Writing aids: WebKitGTK offers no writing-tools behaviour, inline
  // predictions or caret affordance, so there is nothing to turn off.
  if (app.webview(kMainWindowLabel)) log::info(log::kAppLogTarget, "{}", kNoCaretAffordanceLog);

  // 8. Presentation observers. The backend raises occlusion changes of the
  // main window itself; sleep and wake come from logind.
  sleep_observer_.reset();
  if (app.window(kMainWindowLabel)) {
    if (options_.watch_sleep) sleep_observer_ = watch_system_sleep(app);
    app.presentation_changed(std::nullopt);
  }

  // 9. The analytics task.
  start(app, "report_app_started", [this, &app, dir = *data_dir] { report_app_started(app, dir); });
  return {};
}

// The store's first set-up of a path in this process starts one maintenance
// pass for it, detached, when the store was opened on the runtime's pool (a
// caller outside it has no runtime to start work on).
void Launch::install_store_setup_hook(shell::App& app) {
  auto services = options_.services;
  workflow::store::set_after_first_setup(
      [this, services, &app](const std::filesystem::path& database, const std::string& epoch) {
        if (!app.runtime().pool().on_worker_thread()) return;
        start(app, "workflow_maintenance_after_setup", [services, &app, database, epoch] {
          services->workflow_maintenance_after_setup(app, database, epoch);
        });
      });
  installed_setup_hook_ = true;
}

void Launch::startup_task(shell::App& app) {
  auto services = options_.services;
  // The store's task owns the order: the status reset first, these six,
  // the worktree repairs, the recordings, then the sweeps and the event.
  store::StartupTasks tasks;
  tasks.recover_triage_runs = [&] {
    start(app, "triage_recovery_task", [services, &app] { services->recover_triage_runs(app); });
  };
  tasks.run_coworker_poll = [&] {
    start(app, "coworker_poll_loop", [this, &app] { run_coworker_poll(app); });
  };
  tasks.resume_issue_tasks = [&] {
    start(app, "resume_issue_tasks", [services, &app] { services->resume_issue_tasks(app); });
  };
  tasks.clean_up_workspace_keys = [&] {
    start(app, "workspace_credentials_startup_task",
          [services, &app] { services->workspace_credentials_startup_pass(app); });
  };
  tasks.run_autofix_watch = [&] {
    start(app, "restore_autofix_watches",
          [services, &app] { services->restore_autofix_watches(app); });
  };
  tasks.attach_waiting_cloud_workflows = [&] {
    start(app, "attach_waiting_cloud_workflows",
          [services, &app] { services->attach_waiting_cloud_workflows(app); });
  };
  tasks.clean_up_recordings = [&] { services->clean_up_recordings(app); };
  tasks.run_idle_sweep = [&] {
    start_periodic(app, "run_idle_sweep", kIdleSweepPeriod, &AreaServices::idle_sweep);
  };
  tasks.run_sandbox_sweep = [&] {
    schedule_sandbox_sweep(app);  // only sets its timer
  };
  // The worktree sweep walks every worktree: it waits a period so that
  // start-up is not spent measuring disks, then sweeps a period after each
  // sweep ended.
  tasks.worktree_sweep_task = [&] {
    schedule_worktree_sweep(app);  // only sets its timer
  };
  tasks.emit = [&](std::string_view event, const nlohmann::ordered_json& payload) {
    if (auto emitted = app.emit(std::string(event), payload); !emitted) {
      log::warn(log::kAppLogTarget, "[startup] {}", emitted.error().chain());
    }
  };
  tasks.workflow_maintenance_task = [&] {
    schedule_maintenance_pass(app);  // only sets its timer
  };
  services->store_startup_work(app, tasks);
}

namespace {

void emit_workflow_changed_everywhere(shell::App& app) {
  (void)app.emit(std::string(kWorkflowChangedEvent), shell::Json("*"));  // a failure is ignored
}

}  // namespace

void Launch::schedule_worktree_sweep(shell::App& app) {
  // One timer at a time, like the sandbox sweep: sweeps never pile up behind
  // a slow disk.
  auto services = options_.services;
  auto timer = app.runtime().after(kWorktreeSweepPeriod, [this, services, &app] {
    // The sweep itself waits for one already running (the maintenance
    // pass's or the command's).
    services->worktree_sweep(app);
    schedule_worktree_sweep(app);
    emit_workflow_changed_everywhere(app);
  });
  std::lock_guard lock(timers_mutex_);
  if (!stopping_) worktree_sweep_timer_ = std::move(timer);
}

void Launch::schedule_sandbox_sweep(shell::App& app) {
  // One timer at a time: the next pause starts when a round has ended, so
  // rounds never overlap and none runs at launch.
  auto services = options_.services;
  auto timer = app.runtime().after(kSandboxSweepPeriod, [this, services, &app] {
    services->sandbox_sweep(app);
    schedule_sandbox_sweep(app);
  });
  std::lock_guard lock(timers_mutex_);
  if (!stopping_) sandbox_sweep_timer_ = std::move(timer);
}

void Launch::run_coworker_poll(shell::App& app) {
  options_.services->coworker_poll(app);
  // A slow pass (many projects, a slow service) delays the next one instead
  // of being followed at once.
  auto timer = app.runtime().after(kCoworkerPollPeriod, [this, &app] { run_coworker_poll(app); });
  std::lock_guard lock(timers_mutex_);
  if (!stopping_) coworker_poll_timer_ = std::move(timer);
}

void Launch::schedule_maintenance_pass(shell::App& app) {
  // One timer at a time: the next sleep starts when a pass has ended, so
  // passes are at least a period apart however long one takes.
  auto timer = app.runtime().after(kWorkflowMaintenancePeriod, [this, &app] {
    run_maintenance_pass(app);
    // The event ends the pass; the next sleep is set up just before it, so
    // whoever hears it sees the next pass already planned.
    schedule_maintenance_pass(app);
    emit_workflow_changed_everywhere(app);
  });
  std::lock_guard lock(timers_mutex_);
  if (!stopping_) maintenance_timer_ = std::move(timer);
}

void Launch::run_maintenance_pass(shell::App& app) {
  auto& services = *options_.services;
  services.run_housekeeping(app);
  services.clean_up_recordings(app);
  services.workflow_maintenance(app);  // logs an unresolvable database path itself
  services.worktree_sweep(app);
}

void Launch::report_app_started(shell::App& app, const std::filesystem::path& data_dir) {
  auto settings = options_.services->read_settings(data_dir);
  bool enabled =
      settings.analytics_enabled && std::getenv(settings::kNoAnalyticsVariable.data()) == nullptr;
  analytics_enabled_flag().store(enabled);
  if (!enabled) return;
  if (auto sent = options_.services->send_analytics_event(app, kAppStartedEvent); !sent) {
    log::error("qib_lib::analytics", "[analytics err] {}", sent.error().chain());
  }
}

void handle_window_event(shell::App&, shell::Window& window, const shell::WindowEvent& event) {
  auto* close = std::get_if<shell::CloseRequested*>(&event);
  if (close == nullptr || *close == nullptr) return;
  (*close)->prevent_close();
  // The window, its page and everything the interface holds stay alive; the
  // user brings the window back with a second launch (reopen).
  if (auto hidden = window.hide(); !hidden) {
    log::warn(log::kAppLogTarget, "[hide on close] {}", hidden.error().chain());
  }
}

}  // namespace quorvel::app
