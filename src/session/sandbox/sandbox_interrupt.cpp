/*
 * Falls back to stopping the cloud task itself when the agent did not take the abort. The live
 * agent is removed and retired first, then the task is checkpointed and stopped, and only after a
 * confirmed stop are the log, the row's status and the lifecycle brought up to date. A stop the
 * service refuses ends the path early, leaving the turn open in the log.
 */
#include "session/sandbox/sandbox_interrupt.h"

#include "base/log.h"
#include "sandbox/events/lifecycle_event.h"
#include "sandbox/store/sandbox_summary.h"
#include "session/sandbox/stopped_task_replay.h"

namespace quorvel::session::sandbox {
namespace {

namespace payload = events::payload;

// The notice, then the aborted end of the open turn; each emitted once it
// is in the log.
Result<void> close_open_turn(const SandboxSessionServices& services, std::string_view session_id) {
  events::SessionLogs& logs = services.session_logs();
  payload::TurnCompleted aborted;
  aborted.status = events::TurnStatus::Error;
  aborted.stop_reason = "aborted";
  aborted.auth_failed = false;
  // If the notice cannot be appended, the function returns before the aborted end is written. A
  // failed emit is only logged, as the event is already stored.
  for (events::AgentEventPayload closing :
       {events::AgentEventPayload(payload::HostNotice{.text = std::string(kStopFallbackNotice)}),
        events::AgentEventPayload(aborted)}) {
    const events::AgentEvent stored = QV_TRY(logs.append_numbered_event(
        session_id,
        events::make_agent_event(std::string(session_id), events::HarnessKind::pi_sandbox(),
                                 std::move(closing))));
    if (services.emitter) {
      if (auto sent = pi::emit_agent_event(*services.emitter, stored); !sent) {
        log::error(kSessionSandboxLogTarget, "[emit err] {}", sent.error().chain());
      }
    }
  }
  return ok();
}

}  // namespace

Result<void> stop_task_after_failed_abort(const SandboxSessionServices& services,
                                          std::string_view session_id, const Error& abort_error) {
  SessionManager& manager = *services.manager;
  log::warn(kSessionSandboxLogTarget,
            "sandbox {}: Stop's abort failed ({}); stopping the task on zuf", session_id,
            abort_error.chain());

  const auto taken = QV_TRY(manager.take_live_session(
      session_id, [](TurnState&, std::size_t) -> Result<void> { return ok(); }));
  {
    // The task is checkpointed and stopped below, with its own sentence.
    const KeepCloudSandbox keep;
    if (taken) QV_TRY_VOID((*taken)());
  }

  quorvel::sandbox::SandboxCloudServices& cloud = services.cloud_services();
  // The checkpoint must come before the stop, while the task is still there to save from. Its
  // failure is logged and the stop goes ahead.
  if (auto checkpoint = quorvel::sandbox::checkpoint_cloud_sandbox(session_id, cloud);
      !checkpoint) {
    log::warn(kSessionSandboxLogTarget, "sandbox checkpoint: {}", checkpoint.error().chain());
  }
  const quorvel::sandbox::CloudStopOutcome stopped =
      QV_TRY(quorvel::sandbox::stop_cloud_task(cloud, session_id));
  // The service's own problem is kept as the cause under the sentence shown to the user.
  if (stopped.problem) return fail(Error::with_cause(std::string(kStopNotTaken), *stopped.problem));

  // An agent started meanwhile owns the log now.
  if (!manager.has_agent(session_id)) {
    // The log is scanned afresh, so a turn that ended during the stop does not get a second end.
    if (QV_TRY(services.session_logs().scan_session_log(session_id)).turn_open) {
      QV_TRY_VOID(close_open_turn(services, session_id));
    }
    const auto row = QV_TRY(services.index->find_session_item(session_id));
    if (row && row->status == store::SessionStatus::InProgress)
      emit_row_status(services, session_id);
  }
  services.emit_lifecycle(session_id, quorvel::sandbox::SandboxPhase::Stopped,
                          quorvel::sandbox::kStoppedFilesRetained);
  return ok();
}

}  // namespace quorvel::session::sandbox
