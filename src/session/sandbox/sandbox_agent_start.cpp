/*
 * Gets an agent running for a sandboxed session, or settles a session whose cloud task has
 * stopped. A start goes from the send fence through the live-agent test and the thinking-level
 * check to the manager, and sends lifecycle messages to the interface on the way. The reconcile
 * asks the cloud for the task's phase and, only when that is stopped, retires the agent held here
 * and then replays what the task recorded.
 */
#include "session/sandbox/sandbox_agent_start.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "harness/session_driver.h"
#include "sandbox/events/lifecycle_event.h"
#include "sandbox/store/sandbox_summary.h"
#include "session/sandbox/stopped_task_replay.h"

namespace quorvel::session::sandbox {
namespace {

using quorvel::sandbox::SandboxPhase;

// An entry with no agent object counts as live; only an agent that has exited does not.
bool has_live_agent(SessionManager& manager, std::string_view session_id) {
  const std::optional<LiveSession> live = manager.live_session(session_id, true);
  return live && (!live->agent || !live->agent->exited());
}

}  // namespace

std::string unsupported_thinking_error(std::string_view model, std::string_view level) {
  return fmt::format(
      "{} does not support thinking {} in the current model catalog. Choose a supported level or "
      "Default.",
      model, level);
}

Result<void> start_sandbox_agent(const SandboxSessionServices& services,
                                 std::string_view session_id, const store::SessionIndexItem& row) {
  SessionManager& manager = *services.manager;
  const SendFence fence = manager.check_send_fence(session_id);
  if (fence.closed) return fail(std::string(kTaskClosed));
  if (has_live_agent(manager, session_id)) return ok();

  std::optional<store::Effort> level = row.effort;
  if (const std::optional<settings::Model> model =
          services.resolve_model ? services.resolve_model(row.model) : std::nullopt) {
    // The row's own level wins over the model's default. With neither, the start goes on with no
    // level and nothing is refused.
    if (!level) level = model->default_effort;
    // Ultra is refused here even if the model lists it among its efforts.
    const bool supported = level && *level != store::Effort::kUltra &&
                           std::ranges::find(model->efforts, *level) != model->efforts.end();
    if (level && !supported) {
      return fail(unsupported_thinking_error(model->label, store::effort_name(*level)));
    }
  }

  // Sent after the checks, so a refused level never shows the sandbox as starting.
  services.emit_lifecycle(session_id, SandboxPhase::Starting, quorvel::sandbox::kStartingVm);
  store::SessionIndexItem start = store::clone_session_item(row);
  start.effort = level;
  QV_TRY_VOID(manager.start_session_agent(start, fence.generation, [&](const Error& error) {
    log::warn(kSessionSandboxLogTarget, "sandbox {}: start failed: {}", session_id, error.chain());
    services.emit_lifecycle(session_id, SandboxPhase::Error,
                            harness::cloud_start_failure_text(error));
  }));
  quorvel::sandbox::clear_unknown_task_mark(session_id);
  return ok();
}

Result<bool> reconcile_sandbox_agent(const SandboxSessionServices& services,
                                     std::string_view session_id) {
  SessionManager& manager = *services.manager;
  const bool had_agent = manager.has_agent(session_id);
  const std::optional<store::SessionIndexItem> row =
      QV_TRY(services.index->find_session_item(session_id));
  if (!row || !row->harness.is_pi_sandbox()) return false;
  if (row->status != store::SessionStatus::InProgress && !had_agent) return false;

  const auto phase = quorvel::sandbox::sandbox_cloud_status(session_id, services.cloud_services());
  // A failed or empty answer from the cloud counts as "not known to have stopped": the result is
  // false, not an error.
  if (!phase || !*phase || **phase != quorvel::sandbox::CloudTaskPhase::kStopped) return false;

  // The agent must be gone before the replay, which returns at once while the manager still has
  // one.
  if (had_agent) {
    const auto taken = QV_TRY(manager.take_live_session(
        session_id, [](TurnState&, std::size_t) -> Result<void> { return ok(); }));
    // The task has stopped already; its stopped files are replayed below.
    const KeepCloudSandbox keep;
    if (taken) QV_TRY_VOID((*taken)());
  }
  QV_TRY_VOID(replay_stopped_task_agent(services, session_id, *row));
  return true;
}

}  // namespace quorvel::session::sandbox
