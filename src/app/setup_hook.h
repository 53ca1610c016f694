// The setup hook and the window-event handler.
//
// `app_setup` runs once on the main thread before the event loop starts. In
// order: it widens the asset scope to the data directory's "attachments"
// folder, installs the panic log, listens for "sandbox_link_dropped", starts
// the store's start-up task (which starts the other launch tasks and the
// periodic sweeps on the runtime's timers), housekeeping, the model-catalogue
// refresh, configures the web view's writing aids, starts the presentation
// observers, and starts the analytics task.
//
// `handle_window_event` turns closing the main window into hiding it.
//
// Threads: both run on the main thread. The tasks they start run on the
// shell's worker pool (the model refresh on the entry runtime when given).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "app/launch_tasks.h"
#include "app/window_presentation.h"
#include "base/result.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

namespace quorvel::app {

inline constexpr std::string_view kAttachmentsFolder = "attachments";
inline constexpr std::string_view kNoCaretAffordanceLog =
    "[writing tools] the webview has no caret affordance to refuse";

// Starts one named launch task. The default runs it on the shell's pool.
using TaskStarter =
    std::function<void(shell::App& app, std::string_view name, std::move_only_function<void()>)>;

struct SetupOptions {
  std::shared_ptr<AreaServices> services = std::make_shared<AreaServices>();
  // The application data directory; the store's resolver when unset.
  std::function<Result<std::filesystem::path>()> data_dir;
  // The runtime the main thread runs inside (the model refresh goes there);
  // the shell's when null.
  runtime::Runtime* entry_runtime = nullptr;
  // Unset: `app.spawn`.
  TaskStarter start_task;
  // Whether to watch logind's sleep signal on the system bus.
  bool watch_sleep = true;
};

// What the hook keeps for the life of the process: the periodic timers, the
// sleep observer and the listener. Its tasks and listener refer to it and to
// the App, so it is made before the App and dropped after it; dropping it
// stops the timers.
class Launch {
 public:
  explicit Launch(SetupOptions options);
  ~Launch();
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  // The setup hook body.
  Result<void> setup(shell::App& app);

  const SetupOptions& options() const { return options_; }

 private:
  void start(shell::App& app, std::string_view name, std::move_only_function<void()> task);
  // Runs `run` now and then every `period` on the runtime's clock.
  void start_periodic(shell::App& app, std::string_view name, std::chrono::seconds period,
                      void (AreaServices::*run)(shell::App&));
  void startup_task(shell::App& app);
  void install_store_setup_hook(shell::App& app);
  // One worktree sweep a period after the last one ended (the first a
  // period after start), each followed by "workflow_changed".
  void schedule_worktree_sweep(shell::App& app);
  // One sandbox sweep round a period after the last one ended.
  void schedule_sandbox_sweep(shell::App& app);
  // One maintenance pass a period after the last one ended.
  void schedule_maintenance_pass(shell::App& app);
  // One coworker poll now, and each next one a period after the last ended.
  void run_coworker_poll(shell::App& app);
  void run_maintenance_pass(shell::App& app);
  void report_app_started(shell::App& app, const std::filesystem::path& data_dir);

  SetupOptions options_;
  std::mutex timers_mutex_;
  std::vector<runtime::Timer> timers_;
  runtime::Timer maintenance_timer_;     // replaced by each pass
  runtime::Timer sandbox_sweep_timer_;   // replaced by each round
  runtime::Timer worktree_sweep_timer_;  // replaced by each sweep
  runtime::Timer coworker_poll_timer_;   // replaced by each poll
  bool stopping_ = false;
  bool installed_setup_hook_ = false;
  std::unique_ptr<SleepObserver> sleep_observer_;
  std::optional<std::uint64_t> link_listener_;
  shell::App* listening_app_ = nullptr;
};

// The log folder for the panic log: the shell's, else "quorvel" in the
// system's temporary folder.
std::filesystem::path panic_log_dir(const shell::App& app);

void handle_window_event(shell::App& app, shell::Window& window, const shell::WindowEvent& event);

}  // namespace quorvel::app
