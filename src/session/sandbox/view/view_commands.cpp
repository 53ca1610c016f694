/*
 * Answers the interface's questions about a session's sandbox and registers the commands that ask
 * them. A view call first claims the sandbox for its window, then waits for the session's lock,
 * checks that the claim still holds and only then touches the lifecycle record. A status call
 * builds its summary without the lock and takes it, if free, just to reconcile a stopped task. The
 * command bodies turn the results into JSON.
 */
#include "session/sandbox/view/view_commands.h"

#include <mutex>

#include "base/log.h"
#include "sandbox/management/run_state.h"
#include "sandbox/store/lifecycle_record.h"
#include "session/sandbox/view/change_counts.h"
#include "session/session_manager.h"
#include "store/session_index.h"

namespace quorvel::sandbox {

Result<std::optional<SandboxView>> sandbox_view(session::SessionManager& manager,
                                                const SandboxViewCall& call, const Clock& clock,
                                                SandboxCloudServices& cloud) {
  // The claim comes before the wait for the session's lock, so that a newer call can overtake this
  // one. The guard from `hold()` lasts only for this statement; kept longer, it would block other
  // windows during the wait.
  bool fresh = sandbox_viewers().hold().claim(call.window, call.revision, call.session_id,
                                              lifecycle_now(clock));
  if (!fresh || !call.session_id) return std::nullopt;
  const std::string& session_id = *call.session_id;

  auto lock = manager.session_lock_handle(session_id);
  std::lock_guard held(*lock);
  // A newer call of the window may have overtaken this one while it waited.
  if (!sandbox_viewers().hold().is_current(call.window, call.revision, session_id,
                                           lifecycle_now(clock))) {
    return std::nullopt;
  }
  auto row = QV_TRY(store::session_index().find_session_item(session_id));
  if (!row) return fail(std::string(kViewSessionNotFound));
  if (!row->harness.is_pi_sandbox()) return std::nullopt;
  // A sandbox on its way out is not marked as used again, but its summary can still be reported.
  if (!QV_TRY(sandbox_is_retiring_or_retired(session_id))) {
    QV_TRY_VOID(update_sandbox_lifecycle(session_id, clock));
  }
  if (!call.report) return std::nullopt;
  return sandbox_summary(session_id, cloud);
}

SandboxView sandbox_status(session::SessionManager& manager,
                           const std::optional<std::string>& session_id,
                           const ReconcileStoppedTask& reconcile, SandboxCloudServices& cloud) {
  SandboxView view =
      session_id ? sandbox_summary(*session_id, cloud) : sandbox_summary(std::nullopt, cloud);
  // Only a cloud task whose stop is confirmed goes on to the reconciliation; in the other cases
  // the lock is not even tried.
  if (!session_id || !view.cloud || view.stopped_confirmed != true || !reconcile) return view;
  auto lock = manager.session_lock_handle(*session_id);
  // Whoever holds the lock is already working on the session.
  std::unique_lock held(*lock, std::try_to_lock);
  if (!held.owns_lock()) return view;
  if (auto reconciled = reconcile(*session_id); !reconciled) {
    log::warn(kSessionSandboxLogTarget, "sandbox {}: reconciling with a stopped task: {}",
              *session_id, reconciled.error().chain());
  }
  return view;
}

void add_sandbox_view_commands(std::vector<command::Command>& commands, SandboxViewHooks hooks) {
  using namespace command::arg;
  using Manager = std::shared_ptr<session::SessionManager>;
  constexpr auto kTask = command::CommandKind::kAsynchronous;
  // The descriptors after the lambda supply its parameters, so both lists must keep the same
  // order.
  commands.push_back(command::make_command(
      "sandbox_view", kTask,
      [](const std::string& window, const Manager& manager, std::uint64_t revision,
         const std::optional<std::string>& session_id, bool report) -> Result<command::Json> {
        auto view = QV_TRY(sandbox_view(*manager, {window, revision, session_id, report}));
        // No view is an ordinary answer and reaches the interface as null, not as an error.
        if (!view) return command::Json(nullptr);
        return command::Json(sandbox_view_to_json(*view));
      },
      calling_window(), state<session::SessionManager>("manager"), u64("revision"),
      optional_text("sessionId"), yes_no("report")));
  commands.push_back(command::make_command(
      "sandbox_status", kTask,
      [reconcile = std::move(hooks.reconcile_stopped_task)](
          shell::App* app, const Manager& manager,
          const std::optional<std::string>& session_id) -> Result<command::Json> {
        ReconcileStoppedTask with_app;
        // `with_app` stays empty when there is no hook. Wrapping an empty function would get past
        // the test in `sandbox_status` and throw when called. Capturing by reference is enough, as
        // it is called only before that function returns.
        if (reconcile) with_app = [&](std::string_view id) { return reconcile(*app, id); };
        return command::Json(sandbox_view_to_json(sandbox_status(*manager, session_id, with_app)));
      },
      app(), state<session::SessionManager>("manager"), optional_text("sessionId")));
  commands.push_back(command::make_command(
      "sandbox_change_counts", kTask,
      [](const std::string& session_id) -> Result<command::Json> {
        auto counts = QV_TRY(sandbox_change_counts(session_id));
        return command::Json(change_counts_json(counts));
      },
      text("sessionId")));
}

}  // namespace quorvel::sandbox
