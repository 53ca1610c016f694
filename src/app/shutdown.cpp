/*
 * Ends the process on an exit request and brings the main window back on a reopen. An exit runs
 * the shutdown steps in order, flushes the log, then hands over to `options.end` or, when that is
 * unset, to `end_process`. Neither path out of `end_process` returns: it becomes the new program
 * or calls `_exit`, so static destructors do not run and clean-up belongs in the steps.
 */
#include "app/shutdown.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/notification_commands.h"
#include "app/quit.h"
#include "base/log.h"
#include "base/log_targets.h"

namespace quorvel::app {
namespace {}  // namespace

void run_shutdown_steps(shell::App& app, AreaServices& services) {
  // A failed save is only logged, so the remaining steps still run.
  if (auto saved = services.save_window_state(app); !saved) {
    log::warn(log::kAppLogTarget, "[save window state] {}", saved.error().chain());
  }
  services.stop_agent_shells();
  services.detach_model_catalogue();
  services.release_keep_awake();
  if (auto terminals = app.try_state<TerminalState>()) services.close_all_terminals(*terminals);
  services.flush_session_index_at_exit();
  services.flush_judgement_writes_at_quit();
  services.restore_output_mute();
  end_application_notifications();
  // Last: a step before may itself run a child.
  services.end_child_runs();
}

void handle_run_event(shell::App& app, const shell::RunEvent& event,
                      const ShutdownOptions& options) {
  if (std::holds_alternative<shell::ExitRequested>(event)) {
    log::info(log::kAppLogTarget, "{}", kShutdownStartLog);
    run_shutdown_steps(app, *options.services);
    // Read after the steps, so a restart requested while they ran still counts.
    bool restart = app.restart_requested();
    log::info(log::kAppLogTarget, "{}", restart ? kShutdownRestartLog : kShutdownEndLog);
    // The last records must reach the file: nothing runs after this.
    log::flush();
    if (options.end) {
      options.end(app, restart);
    } else {
      // An empty list means a plain exit, so a restart with an empty `restart_argv` also just
      // ends.
      end_process(restart ? options.restart_argv : std::vector<std::string>{});
    }
    return;
  }
  // `std::get` throws for an alternative other than `Reopen`; a new event type needs its own
  // branch above.
  const auto& reopen = std::get<shell::Reopen>(event);
  if (reopen.has_visible_windows) return;
  auto window = app.window(kMainWindowLabel);
  if (!window) return;
  if (auto shown = window->show(); !shown) {
    log::warn(log::kAppLogTarget, "[reopen] {}", shown.error().chain());
    return;
  }
  if (auto focused = window->set_focus(); !focused) {
    log::warn(log::kAppLogTarget, "[reopen] {}", focused.error().chain());
  }
}

void end_process(const std::vector<std::string>& restart_argv) {
  if (!restart_argv.empty()) {
    std::vector<char*> argv;
    // The pointers borrow from `restart_argv`, which outlives the call; two arguments give three
    // entries with the closing null `execv` requires.
    for (const auto& argument : restart_argv) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    // Still here: the new program could not start. The old one still ends cleanly.
    log::error(log::kAppLogTarget, "[restart] {}", std::strerror(errno));
    log::flush();
  }
  ::_exit(kExitStatus);
}

}  // namespace quorvel::app
