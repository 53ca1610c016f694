// Area services that record each call by name, in order, for the wiring tests.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "app/launch_tasks.h"
#include "store/session_index.h"
#include "store/startup_repair.h"

namespace quorvel::app::testing {

// One log takes the calls from all areas, so a test can check order across them. Tasks may run on
// the runtime's pool while the test thread reads, so the log is reached under the mutex.
class RecordingServices : public AreaServices {
 public:
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(what));
  }
  // Returns a copy, so a caller can walk it while other threads go on adding calls.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Matches the whole text, so "reattach:s-42" counts that id alone. It locks for itself and must
  // not call `calls()` while holding the lock, as the mutex is not recursive.
  std::size_t count(const std::string& what) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), what));
  }

  void reattach_dropped_sandbox_link(shell::App&, const std::string& id) override {
    note("reattach:" + id);
  }
  void recover_triage_runs(shell::App&) override { note("recover_triage_runs"); }
  void coworker_poll(shell::App&) override { note("coworker_poll"); }
  void resume_issue_tasks(shell::App&) override { note("resume_issue_tasks"); }
  void workspace_credentials_startup_pass(shell::App&) override { note("workspace_credentials"); }
  void restore_autofix_watches(shell::App&) override { note("restore_autofix_watches"); }
  void attach_waiting_cloud_workflows(shell::App&) override {
    note("attach_waiting_cloud_workflows");
  }
  // The store's own ordering runs, over the test home's (empty) index.
  void store_startup_work(shell::App&, const store::StartupTasks& tasks) override {
    // The two notes bracket the migration, so whatever the startup tasks record while it runs
    // lands between them.
    note("store_startup_work");
    store::migrate_worktrees_at_startup(store::session_index(), tasks, {});
    note("store_startup_done");
  }
  void clean_up_recordings(shell::App&) override { note("clean_up_recordings"); }
  void idle_sweep(shell::App&) override { note("idle_sweep"); }
  void sandbox_sweep(shell::App&) override { note("sandbox_sweep"); }
  void worktree_sweep(shell::App&) override { note("worktree_sweep"); }
  void workflow_maintenance(shell::App&) override { note("workflow_maintenance"); }
  void run_housekeeping(shell::App&) override { note("run_housekeeping"); }
  void refresh_model_catalogue(shell::App&) override { note("refresh_model_catalogue"); }
  Result<void> send_analytics_event(shell::App&, std::string_view event) override {
    // The event's name goes into the record, so tests can tell one event from another.
    note("analytics:" + std::string(event));
    return {};
  }

  Result<void> save_window_state(shell::App&) override {
    // Noted before the outcome is chosen, so a failed save is recorded too.
    note("save_window_state");
    if (fail_window_state) return fail("the window-state file is read-only");
    return {};
  }
  void stop_agent_shells() override { note("stop_agent_shells"); }
  void detach_model_catalogue() override { note("detach_model_catalogue"); }
  void release_keep_awake() override { note("release_keep_awake"); }
  void close_all_terminals(TerminalState&) override { note("close_all_terminals"); }
  void flush_session_index_at_exit() override { note("flush_session_index_at_exit"); }
  void flush_judgement_writes_at_quit() override { note("flush_judgement_writes_at_quit"); }
  void restore_output_mute() override { note("restore_output_mute"); }
  void end_child_runs() override { note("end_child_runs"); }

  // Not guarded by the mutex: set it before another thread can call `save_window_state`.
  bool fail_window_state = false;

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace quorvel::app::testing
