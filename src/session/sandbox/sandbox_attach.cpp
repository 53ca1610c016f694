/*
 * Decides what a session's sandbox calls for and acts on it under the session's lock. The facts
 * are gathered step by step, each lookup made only when the earlier ones leave the question open,
 * and `verdict_of` then turns them into a verdict without further calls. A stopped verdict leads
 * to the replay and a lifecycle message, an open one to an agent start. The mode changes both
 * which facts are asked for and how they are weighed.
 */
#include "session/sandbox/sandbox_attach.h"

#include <array>
#include <filesystem>
#include <mutex>

#include "base/log.h"
#include "sandbox/cloudflare/task_launch.h"
#include "sandbox/events/lifecycle_event.h"
#include "sandbox/store/lifecycle_record.h"
#include "sandbox/store/sandbox_summary.h"
#include "sandbox/store/state_record.h"
#include "session/sandbox/sandbox_agent_start.h"
#include "session/sandbox/stopped_task_replay.h"

namespace quorvel::session::sandbox {
namespace {

namespace fs = std::filesystem;
using quorvel::sandbox::CloudTaskPhase;

// Indexed by the value of `SandboxAttach`, so the order here must match the order of the
// enumerators.
constexpr std::array<std::string_view, 6> kAttachNames = {"Local",   "Live",    "Unattachable",
                                                          "Nothing", "Stopped", "Open"};

// What the attach found out about the session, in the order it looks.
struct Facts {
  // Every fact starts out false, and a step that returns early leaves the later ones so; the
  // verdict reads them in that light.
  bool sandboxed = false;
  bool live = false;
  bool attachable = false;
  bool workflow_active = false;
  bool turn_open = false;
  // Looked up only for a dropped link.
  bool stop_recorded = false;
  // The cloud status: none when not asked; an error when asking failed.
  std::optional<Result<CloudTaskPhase>> status;
  // Starts as `workflow_active` and is checked against the stored runs only when the cloud says
  // the task stopped.
  bool run_running = false;

  bool cloud_phase_is(CloudTaskPhase phase) const { return status && *status && **status == phase; }
};

// `symlink_status` does not follow links, so a symbolic link in place of the state file does not
// count as one. A missing file gives false, not an error.
bool state_record_is_file(const fs::path& dir) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(dir / quorvel::sandbox::kStateFileName, error)) &&
         !error;
}

// Steps 7 to 9: whether the sandbox is usable, and what works in it.
Result<void> read_sandbox(const SandboxSessionServices& services, std::string_view session_id,
                          AttachMode mode, Facts& facts) {
  // Returning here leaves `attachable` false, which becomes the verdict Unattachable, not a
  // failure.
  if (QV_TRY(quorvel::sandbox::sandbox_is_retiring_or_retired(session_id))) return ok();
  const fs::path dir = QV_TRY(quorvel::sandbox::sandbox_dir(session_id));
  if (!state_record_is_file(dir)) return ok();
  const quorvel::sandbox::Metadata record =
      QV_TRY(quorvel::sandbox::load_sandbox_state(session_id));
  facts.attachable = record.backend == quorvel::sandbox::SandboxBackend::kCloud;
  if (!facts.attachable) return ok();
  facts.workflow_active =
      services.active_workflow_runs ? QV_TRY(services.active_workflow_runs(session_id)) : false;
  // An active workflow is reason enough to attach, so the log is not scanned and `turn_open` stays
  // false.
  if (facts.workflow_active) return ok();
  if (mode == AttachMode::DroppedLink) {
    // The link dropped mid-turn, so the turn is taken as open without reading the log.
    facts.turn_open = true;
  } else {
    facts.turn_open = QV_TRY(services.session_logs().scan_session_log(session_id)).turn_open;
  }
  return ok();
}

bool run_still_runs(const SandboxSessionServices& services, std::string_view session_id) {
  if (!services.load_session_runs) return false;
  auto runs = services.load_session_runs(session_id);
  if (!runs) {
    log::warn(kSessionSandboxLogTarget, "sandbox {}: could not read its workflow runs: {}",
              session_id, runs.error().chain());
    // Unreadable runs count as running, so a stopped task is not replayed as finished on a guess;
    // the verdict becomes Open instead.
    return true;
  }
  return std::ranges::any_of(*runs, [](const WorkflowRunBrief& run) {
    return run.sandbox && (run.status == "running" || run.status == "cancelling");
  });
}

// The order of the tests matters, as the first match wins. For example, a dropped link with an
// active workflow, a cloud phase of stopped and a run that is "paused" gives Stopped; with the run
// "running" it gives Open.
SandboxAttach verdict_of(const Facts& facts, AttachMode mode) {
  if (!facts.sandboxed) return SandboxAttach::Local;
  if (facts.live) return SandboxAttach::Live;
  if (!facts.attachable) return SandboxAttach::Unattachable;
  if (!facts.workflow_active && !facts.turn_open) return SandboxAttach::Nothing;
  if (mode == AttachMode::DroppedLink && facts.stop_recorded) return SandboxAttach::Stopped;
  if (facts.cloud_phase_is(CloudTaskPhase::kStopped) && !facts.run_running) {
    return SandboxAttach::Stopped;
  }
  // At launch an open turn is taken up again only for a task known to run.
  if (mode == AttachMode::WaitingWorkflow && facts.turn_open &&
      !facts.cloud_phase_is(CloudTaskPhase::kRunning)) {
    // A cloud status that failed to load also ends here, whereas in Plain mode the same facts give
    // Open.
    return SandboxAttach::Nothing;
  }
  return SandboxAttach::Open;
}

}  // namespace

std::string_view sandbox_attach_name(SandboxAttach verdict) {
  return kAttachNames[static_cast<std::size_t>(verdict)];
}

Result<SandboxAttach> attach_sandbox(const SandboxSessionServices& services,
                                     std::string_view session_id, AttachMode mode) {
  SessionManager& manager = *services.manager;
  const SendFence before = manager.check_send_fence(session_id);
  if (before.closed) return fail(std::string(kTaskClosed));
  const std::shared_ptr<std::mutex> lock = manager.session_lock_handle(session_id);
  std::lock_guard hold(*lock);
  const SendFence now = manager.check_send_fence(session_id);
  if (now.closed) return fail(std::string(kTaskClosed));
  // The generation moves on when sending is interrupted; a change while waiting for the lock means
  // this attach is out of date.
  if (now.generation != before.generation) return fail(std::string(kSendStopped));
  QV_TRY_VOID(manager.stop_session_agent(session_id));

  const std::optional<store::SessionIndexItem> row =
      QV_TRY(services.index->find_session_item(session_id));
  if (!row) return SandboxAttach::Nothing;
  Facts facts;
  facts.sandboxed = row->harness.is_pi_sandbox();
  if (facts.sandboxed) {
    const std::optional<LiveSession> live = manager.live_session(session_id, true);
    facts.live = live && (!live->agent || !live->agent->exited());
  }
  if (facts.sandboxed && !facts.live) QV_TRY_VOID(read_sandbox(services, session_id, mode, facts));
  if (mode == AttachMode::DroppedLink && facts.attachable) {
    facts.stop_recorded =
        QV_TRY(quorvel::sandbox::load_sandbox_lifecycle(session_id)).stopped_at.has_value();
  }
  // A recorded stop already settles a dropped link as Stopped, so the cloud is not asked. Outside
  // that mode only an open turn needs the phase; an active workflow alone opens without it.
  if ((mode == AttachMode::DroppedLink || facts.turn_open) && !facts.stop_recorded &&
      facts.attachable) {
    facts.status = quorvel::sandbox::sandbox_cloud_status(session_id, services.cloud_services());
  }
  facts.run_running = facts.workflow_active;
  if (facts.cloud_phase_is(CloudTaskPhase::kStopped) && facts.workflow_active) {
    facts.run_running = run_still_runs(services, session_id);
  }

  const SandboxAttach verdict = verdict_of(facts, mode);
  if (verdict == SandboxAttach::Stopped) {
    // The replay comes first, so a replay that returns an error sends no Stopped message.
    QV_TRY_VOID(replay_stopped_task_agent(services, session_id, *row));
    services.emit_lifecycle(session_id, quorvel::sandbox::SandboxPhase::Stopped,
                            quorvel::sandbox::kStoppedFilesRetained);
  } else if (verdict == SandboxAttach::Open) {
    QV_TRY_VOID(quorvel::sandbox::update_sandbox_lifecycle(session_id));
    // The task may still be working: a start that fails leaves it running,
    // and after a dropped link the start first tries to link to it again.
    const quorvel::sandbox::KeepTaskMarker keep_task;
    // These markers act through their lifetime and must stay in scope until the start below has
    // returned.
    const KeepCloudSandbox keep_cloud;
    std::optional<quorvel::sandbox::ReopenAttemptMarker> reopen;
    if (mode == AttachMode::DroppedLink) reopen.emplace();
    QV_TRY_VOID(start_sandbox_agent(services, session_id, *row));
  }
  return verdict;
}

Result<SandboxAttach> attach_session_sandbox(const SandboxSessionServices& services,
                                             std::string_view session_id) {
  return attach_sandbox(services, session_id, AttachMode::Plain);
}

}  // namespace quorvel::session::sandbox
