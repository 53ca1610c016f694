// The prepared slot: the one agent started ahead of its session's first
// prompt, taken by the send that opens the session or stopped unused.
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "harness/desk.h"
#include "session/idle_watch.h"
#include "session/log_targets.h"
#include "session/session_manager.h"
#include "session/session_runtime.h"
#include "store/session_index_item.h"

namespace quorvel::session {

void SessionManager::clear_prepared_slot(std::string_view session_id) {
  std::lock_guard lock(prepared_mutex_);
  if (prepared_ == session_id) prepared_.reset();
}

std::optional<std::string> SessionManager::prepared_session() {
  std::lock_guard lock(prepared_mutex_);
  return prepared_;
}

Result<bool> SessionManager::prepare_session(const PrepareRequest& request) {
  std::shared_lock gate(workspace_gate_);
  auto lock_handle = session_lock(request.session_id);
  std::unique_lock session(*lock_handle, std::try_to_lock);
  if (!session.owns_lock()) return false;
  auto fence = check_send_fence(request.session_id);
  if (fence.closed) return fail(std::string(kTaskClosed));
  if (find_runtime(request.session_id)) return false;
  if (retiring_count(request.session_id) > 0) return false;
  if (options_.workflow_holds_chat && options_.workflow_holds_chat(request.session_id))
    return false;
  auto row = QV_TRY(options_.index->find_session_item(request.session_id));
  const bool draft = !row;
  if (draft) {
    if (!request.draft_project) return false;
    if (options_.agent_available && !options_.agent_available(events::HarnessKind::pi()))
      return false;
  } else if (!row->harness.is_pi() || row->fork_from || row->archived) {
    return false;
  }
  const std::string cwd = draft ? *request.draft_project : row->cwd;
  std::error_code error;
  if (!std::filesystem::is_directory(cwd, error) || error) return false;

  const AgentSettings wanted =
      QV_TRY(settings_for(request.model, request.effort, request.permission_mode, request.fast));
  // The agent would run with another fast setting than the row's.
  if (!draft && wanted.fast != row->fast) return false;

  std::optional<std::string> previous;
  {
    std::lock_guard slot(prepared_mutex_);
    if (prepared_ && *prepared_ != request.session_id)
      previous = std::exchange(prepared_, std::nullopt);
  }
  if (previous) stop_unused_prepared(*previous);

  // The agent runs with the composer's settings; the row keeps its own
  // until a send stores them. A draft's agent starts as a new session's.
  store::SessionIndexItem start_row;
  if (draft) {
    start_row.session_id = request.session_id;
    start_row.harness = events::HarnessKind::pi();
    start_row.cwd = start_row.project_path = cwd;
  } else {
    start_row = store::clone_session_item(*row);
  }
  start_row.model = wanted.model;
  start_row.effort = wanted.thinking;
  start_row.permission_mode = wanted.permission_mode;
  start_row.fast = wanted.fast;
  auto runtime = QV_TRY(start_runtime(start_row, draft));
  runtime->draft = draft;
  QV_TRY_VOID(deliver_send(runtime, fence.generation));
  // A fresh agent starts quiet from now, not from a clock its session left.
  application_idle_watch().forget_quiet_clock(request.session_id);
  std::lock_guard slot(prepared_mutex_);
  prepared_ = request.session_id;
  return true;
}

// The agent prepared for the draft of a new session, when the send that
// opens it wants it where and as it was started; any other agent of the
// session is stopped. The caller holds the session's lock.
Result<std::shared_ptr<SessionManager::Runtime>> SessionManager::take_prepared_draft(
    const SendRequest& request, const AgentSettings& wanted, const SessionPlace& place) {
  auto runtime = find_runtime(request.session_id);
  if (!runtime) return runtime;
  const bool fits = runtime->draft && request.harness.is_pi() && runtime->settings == wanted &&
                    runtime->cwd == place.agent_dir && !runtime->agent->exited();
  if (fits) return runtime;
  QV_TRY_VOID(retire_session(take_runtime(request.session_id)));
  return std::shared_ptr<Runtime>();
}

// The previously prepared agent is stopped only when nothing ever used it:
// no turn, no busy subagent or job, no queued prompt, no dialog waiting.
void SessionManager::stop_unused_prepared(const std::string& session_id) {
  auto lock_handle = session_lock(session_id);
  std::unique_lock session(*lock_handle, std::try_to_lock);
  if (!session.owns_lock()) return;
  std::shared_ptr<Runtime> taken;
  {
    std::lock_guard lock(mutex_);
    auto found = runtimes_.find(session_id);
    if (found == runtimes_.end()) return;
    auto& runtime = *found->second;
    std::unique_lock turn(runtime.turn_mutex, std::try_to_lock);
    if (!turn.owns_lock() || runtime.turn.busy()) return;
    std::unique_lock queue(runtime.queue_mutex, std::try_to_lock);
    if (!queue.owns_lock() || !runtime.queue.empty()) return;
    // A question or permission card still waits for the user.
    if (auto desk = harness::lookup_desk(session_id)) {
      auto pending = desk->try_pending_count();
      if (!pending || *pending > 0) return;
    }
    runtime.stop_requested = true;
    taken = std::move(found->second);
    runtimes_.erase(found);
  }
  application_idle_watch().forget_quiet_clock(session_id);
  if (auto retired = retire_session(taken); !retired)
    log::warn(kSessionLogTarget, "session {}: stopping its unused prepared pi needs a retry: {}",
              session_id, retired.error().chain());
}

}  // namespace quorvel::session
