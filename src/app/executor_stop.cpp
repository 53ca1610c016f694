/*
 * Builds the set of hooks through which the workflow engine stops a session's agent, each one
 * forwarding to the session manager found when the source is called. Admission and release go to
 * free functions of the session and workflow layers instead.
 */
#include "app/executor_stop.h"

#include "session/session_command_hooks.h"
#include "session/session_manager.h"
#include "workflow/runs/session_fences.h"

namespace quorvel::app {

workflow::engine::ExecutorStopSource executor_stop_source() {
  return [](const std::filesystem::path& database_path) -> Result<workflow::engine::ExecutorStopHooks> {
    auto manager = session::application_manager();
    if (!manager) return fail(std::string(session::kNotRunning));
    workflow::engine::ExecutorStopHooks hooks;
    hooks.admission_lock = [](std::string_view session_id) { return session::session_fence_lock(session_id); };
    // Only the generation number leaves the hook; passing that number to reopen_send_fence names
    // the closing to undo.
    hooks.close_send_fence = [manager](std::string_view session_id) {
      return manager->close_send_fence(session_id).generation;
    };
    hooks.reopen_send_fence = [manager](std::string_view session_id, std::uint64_t generation) {
      manager->reopen_send_fence(session_id, generation);
    };
    hooks.stop_agent = [manager](std::string_view session_id) -> Result<void> {
      // The callback accepts every turn state, so a turn in progress does not refuse the taking.
      auto stop = QV_TRY(manager->take_live_session(
          session_id, [](session::TurnState&, std::size_t) -> Result<void> { return ok(); }));
      if (stop) QV_TRY_VOID((*stop)());
      auto session_lock = manager->session_lock_handle(session_id);
      // Held until stop_session_agent has returned; the stop function above has already run
      // without this lock.
      std::lock_guard hold(*session_lock);
      return manager->stop_session_agent(session_id);
    };
    hooks.release_workspace = [database_path](std::string_view session_id) {
      return workflow::release_session_workspace(database_path, session_id);
    };
    return hooks;
  };
}

}  // namespace quorvel::app
