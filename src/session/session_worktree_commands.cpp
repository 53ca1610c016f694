/*
 * Serves the interface's worktree commands and the removal sequence behind them. Marking idle asks
 * the live manager first and the stored row second, while the disposition only reads. Removal
 * closes the session's send fence, fences its workflows, shuts the session down, retires the
 * folder and updates the row, then reopens the fence. The row changes last, so an attempt that
 * failed earlier can be repeated from the same data.
 */
#include "session/session_worktree_commands.h"

#include <fmt/format.h>

#include <system_error>

#include "base/text.h"
#include "git/runner.h"
#include "store/session_index.h"
#include "store/session_index_updates.h"

namespace quorvel::session {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

// A row without a worktree counts as success, so callers need not check first. The folder is
// derived from the project path and the worktree name, not from the row's cwd.
Result<void> retire_session_worktree(const SessionCommandHooks& hooks,
                                     const store::SessionIndexItem& row) {
  if (!row.worktree_name) return ok();
  const std::string path = git::managed_worktree_path(row.project_path, *row.worktree_name);
  return git::retire_worktree(row.project_path, path, trash_of(hooks));
}

Result<ordered_json> mark_session_idle(SessionManager& manager, std::string_view session_id) {
  const ordered_json idle = std::string(store::session_status_name(store::SessionStatus::Idle));
  // The condition asks whether the session is live, and *live whether it was settled. A live
  // session that was not completed answers null without a look at the row; only a session with no
  // runtime goes on to the index.
  if (auto live = QV_TRY(manager.settle_completed_as_idle(session_id)))
    return *live ? idle : ordered_json(nullptr);
  auto& index = store::session_index();
  auto row = QV_TRY(index.find_session_item(session_id));
  if (!row || row->status != store::SessionStatus::Completed) return ordered_json(nullptr);
  QV_TRY(store::set_session_status(index, session_id, store::SessionStatus::Idle));
  return idle;
}

Result<ordered_json> worktree_disposition(std::string_view session_id) {
  auto row = QV_TRY(store::session_index().find_session_item(session_id));
  // An unknown session and one without a worktree get the same default answer, not an error.
  if (!row || !row->worktree_name) return git::to_json(git::WorktreeDisposition{});
  const std::string path = git::managed_worktree_path(row->project_path, *row->worktree_name);
  return git::to_json(git::inspect_worktree(path, row->project_path));
}

namespace {

// Resolves links so that one folder has one spelling. When that fails, for instance because an
// earlier attempt already removed the folder, the path is used as given.
std::string canonical_workspace(const std::string& cwd) {
  std::error_code error;
  fs::path canonical = fs::canonical(cwd, error);
  return error ? cwd : text::to_valid_utf8(canonical.native());
}

// Steps after the send fence is closed; the fence stays closed on failure.
Result<store::SessionIndexItem> relocate_session(SessionManager& manager,
                                                 const SessionCommandHooks& hooks,
                                                 const store::SessionIndexItem& row) {
  const std::string& session_id = row.session_id;
  // The callback agrees whatever the turn's state, so a running turn does not hold up the removal.
  auto stop = QV_TRY(manager.take_live_session(
      session_id, [](TurnState&, std::size_t) -> Result<void> { return ok(); }));
  if (stop) QV_TRY_VOID((*stop)());

  // The handle is declared before the guard and so destroyed after it: the mutex still exists when
  // it is unlocked.
  auto session_lock = manager.session_lock_handle(session_id);
  std::lock_guard session_hold(*session_lock);
  // The agent is stopped and the workspace released before the folder moves, so that neither is
  // still using it.
  QV_TRY_VOID(manager.stop_session_agent(session_id));
  if (hooks.release_session_workspace) QV_TRY_VOID(hooks.release_session_workspace(session_id));

  // Needs a row with a worktree name; remove_worktree_of_session has checked that.
  const fs::path path = git::managed_worktree_path(row.project_path, *row.worktree_name);
  std::error_code error;
  // Does not follow links, so a dangling link still counts as present. A missing path may also set
  // the error, which is why the type decides and not the error alone.
  const auto status = fs::symlink_status(path, error);
  if (error && status.type() != fs::file_type::not_found)
    return fail(std::string(kCouldNotInspectWorktree));
  // A folder that is already gone is no failure: if an earlier attempt retired it but could not
  // write the row, the retry skips to the row.
  if (status.type() != fs::file_type::not_found) {
    if (auto retired = retire_session_worktree(hooks, row); !retired)
      return fail(Error::with_cause(std::string(kWorktreeRemovalFailed), retired.error()));
  }
  auto moved = QV_TRY(store::mark_worktree_removed(store::session_index(), session_id));
  if (!moved) return fail(fmt::format("no session {}", session_id));
  return std::move(*moved);
}

}  // namespace

Result<store::SessionIndexItem> remove_worktree_of_session(SessionManager& manager,
                                                           const SessionCommandHooks& hooks,
                                                           std::string_view session_id) {
  // Lets one removal per session run at a time. The row is read under this lock, so a second
  // caller sees what the first one left.
  auto fence_lock = session_fence_lock(session_id);
  std::lock_guard fence_hold(*fence_lock);
  auto row = QV_TRY(store::session_index().find_session_item(session_id));
  if (!row) return fail(fmt::format("no session {}", session_id));
  if (!row->worktree_name) return fail(std::string(kNotInWorktree));

  const auto fence = manager.close_send_fence(session_id);
  if (hooks.fence_session_workflows) {
    if (auto fenced =
            hooks.fence_session_workflows(canonical_workspace(row->cwd), session_id, false);
        !fenced) {
      // Nothing has been shut down yet at this point, so the session can accept sends again.
      manager.reopen_send_fence(session_id, fence.generation);
      return fail(fenced.error());
    }
  }
  // A failure returns from here, past the reopening below, and that is what keeps the fence
  // closed.
  auto moved = QV_TRY(relocate_session(manager, hooks, *row));
  manager.reopen_send_fence(session_id, fence.generation);
  return moved;
}

void add_session_worktree_commands(std::vector<command::Command>& commands,
                                   SessionCommandHooks hooks) {
  namespace arg = command::arg;
  constexpr auto kTask = command::CommandKind::kAsynchronous;
  constexpr auto kManager = arg::state<SessionManager>("manager");
  commands.push_back(command::make_command(
      "mark_session_idle", kTask,
      [](const std::shared_ptr<SessionManager>& manager, const std::string& session_id) {
        return mark_session_idle(*manager, session_id);
      },
      kManager, arg::text("sessionId")));
  commands.push_back(command::make_command(
      "worktree_disposition", kTask,
      [](const std::string& session_id) { return worktree_disposition(session_id); },
      arg::text("sessionId")));
  // The lambda holds its own copy of the hooks, because it runs after this function has returned.
  commands.push_back(command::make_command(
      "remove_session_worktree", kTask,
      [hooks](const std::shared_ptr<SessionManager>& manager, const std::string& session_id,
              shell::App* app) -> Result<command::Json> {
        auto moved = remove_worktree_of_session(*manager, hooks, session_id);
        // The change is announced before the result is looked at, so a failed removal is announced
        // too; it may already have fenced workflows. The hook, when set, replaces the app event.
        if (hooks.workflow_changed) {
          hooks.workflow_changed(session_id);
        } else if (app) {
          (void)app->emit(kWorkflowChangedEvent, command::Json(session_id));
        }
        if (!moved) return fail(moved.error());
        return json::to_tree(*moved);
      },
      kManager, arg::text("sessionId"), arg::app()));
}

}  // namespace quorvel::session
