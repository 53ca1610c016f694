// What start-up and shutdown call in the areas that own the work: the launch
// tasks the setup hook starts, the steps of the shutdown sequence, and the
// managed states whose types belong to those areas.
//
// `AreaServices` is that list, in one place. Each member is the call into its
// owner (launch_tasks.cpp names the area), so the order in which start-up and
// shutdown call them is fixed in one place and tested. Tests derive from it to
// record the calls.
//
// Threads: the launch-task members run on the shell's worker pool (the model
// refresh on the entry runtime); the shutdown members on the main thread.
// The free functions may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "events/parse_failure_log.h"
#include "platform/shell/shell.h"
#include "store/startup_repair.h"
#include "terminal/terminal_state.h"
#include "transcription/dictation.h"
#include "updater/app_update.h"

namespace quorvel::app {

// Managed states owned by other areas, named here in the order start-up
// registers them, so commands that take one find it.
using PendingUpdate = updater::PendingUpdate;
using TranscriptionState = transcription::TranscriptionState;
using TerminalState = terminal::TerminalState;

// Pauses between runs of the periodic launch tasks.
inline constexpr std::chrono::seconds kCoworkerPollPeriod{60};
inline constexpr std::chrono::seconds kIdleSweepPeriod{60};
inline constexpr std::chrono::seconds kSandboxSweepPeriod{60};
inline constexpr std::chrono::seconds kWorktreeSweepPeriod{300};
inline constexpr std::chrono::seconds kWorkflowMaintenancePeriod{21'600};

inline constexpr std::string_view kHousekeepingLogTarget = events::kHousekeepingLogTarget;
inline constexpr std::string_view kWorkflowChangedEvent = "workflow_changed";
inline constexpr std::string_view kAppStartedEvent = "app_started";

// The two settings start-up and `get_keep_awake` read.
struct LaunchSettings {
  bool analytics_enabled = true;   // true when the key is absent
  std::optional<bool> keep_awake;  // unset when the key is absent
};

// Reads "settings.json" in `data_dir`: a missing or blank file gives the
// defaults; a file that cannot be read or parsed gives the fallback (analytics
// and keep-awake off). Never fails. Stands in for the settings area's reader.
LaunchSettings read_launch_settings(const std::filesystem::path& data_dir);

// Each session whose queue file holds follow-ups the last run left gets
// its notice (the session manager's); nothing before the manager is managed.
void announce_restored_follow_ups(shell::App& app);

// Waits `delay` on the runtime's clock, cut short when the runtime stops;
// false when it stopped first. The launch tasks' back-offs and the issue
// tasks' polls wait through it.
bool pause_on_runtime(const runtime::Runtime& runtime, std::chrono::nanoseconds delay);

// Whether a workflow command runs for the session or the workflow store in
// the data folder holds an active run of it; an error when that cannot be
// told. The idle sweep and the permission decision ask it.
Result<bool> session_has_active_workflow_run(std::string_view session_id);

// The process-wide analytics flag: false until the start-up analytics task
// has read the settings. Stands in for the settings area's flag.
std::atomic<bool>& analytics_enabled_flag();

class AreaServices {
 public:
  virtual ~AreaServices() = default;

  // Launch tasks, each called once per start unless said otherwise.
  virtual void reattach_dropped_sandbox_link(shell::App& app, const std::string& session_id);
  virtual void recover_triage_runs(shell::App& app);
  virtual void coworker_poll(shell::App& app);  // one poll; repeated every period
  virtual void resume_issue_tasks(shell::App& app);
  virtual void workspace_credentials_startup_pass(shell::App& app);
  virtual void restore_autofix_watches(shell::App& app);
  virtual void attach_waiting_cloud_workflows(shell::App& app);
  // The store's start-up task: the status reset, then `tasks` in their order
  // around the legacy worktree migration and the backfill.
  virtual void store_startup_work(shell::App& app, const store::StartupTasks& tasks);
  virtual void clean_up_recordings(shell::App& app);
  virtual void idle_sweep(shell::App& app);            // one run; repeated every period
  virtual void sandbox_sweep(shell::App& app);         // one run; repeated every period
  virtual void worktree_sweep(shell::App& app);        // one run; repeated every period
  virtual void workflow_maintenance(shell::App& app);  // one run; repeated every period
  // The pass the store starts after a database path's first set-up in the
  // process, for that path and host epoch.
  virtual void workflow_maintenance_after_setup(shell::App& app,
                                                const std::filesystem::path& database_path,
                                                const std::string& host_epoch);
  virtual void run_housekeeping(shell::App& app);
  virtual void refresh_model_catalogue(shell::App& app);
  virtual Result<void> send_analytics_event(shell::App& app, std::string_view event);
  virtual LaunchSettings read_settings(const std::filesystem::path& data_dir);

  // Shutdown steps, in the order the sequence calls them.
  virtual Result<void> save_window_state(shell::App& app);
  virtual void stop_agent_shells();
  // The model catalogue's emitter, which reaches the application, is
  // cleared before the application goes away.
  virtual void detach_model_catalogue();
  virtual void release_keep_awake();
  virtual void close_all_terminals(TerminalState& terminals);
  virtual void flush_session_index_at_exit();
  virtual void flush_judgement_writes_at_quit();
  virtual void restore_output_mute();
  virtual void end_child_runs();
};

}  // namespace quorvel::app
