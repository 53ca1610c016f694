// What the session commands of history, worktrees and deletion reach beyond
// the session manager and the store: the Trash, the repository's worktree
// names, the interface's "workflow_changed" event and the workflow engine's
// fences. Empty members take the process's own (the desktop Trash) or do
// nothing (no event, no workflow to fence).
//
// Also here: the per-session fence locks that serialise a session's
// deletion with the removal of its worktree. An entry stays for the life of
// the process, like the session's send fence.
//
// Threads: any. The fence-lock registry is guarded by one mutex held only to
// find or make an entry.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "git/worktrees.h"
#include "platform/shell/shell.h"
#include "store/worktree_names.h"

namespace quorvel::session {

inline constexpr std::string_view kWorkflowChangedEvent = "workflow_changed";

struct SessionCommandHooks {
  git::MoveToTrash move_to_trash = nullptr;
  store::WorktreeNameSources worktree_names;
  // Emits "workflow_changed" with the payload (a session id, or "*").
  std::function<void(const nlohmann::ordered_json& payload)> workflow_changed = nullptr;
  // The session's workflow executors fenced (for good when `retired`), and
  // its workflow ownership released.
  std::function<Result<void>(const std::optional<std::string>& workspace,
                             std::string_view session_id, bool retired)>
      fence_session_workflows = nullptr;
  std::function<Result<void>(std::string_view session_id)> release_session_workspace = nullptr;
  // Called after a session was deleted, so that per-session state elsewhere
  // (the idle watch's quiet clock) goes too.
  std::function<void(std::string_view session_id)> session_deleted = nullptr;
  // Destroys the cloud workspace of a deleted cloud task (its id a UUID);
  // trouble is logged there and never fails the deletion. Without it there
  // is no cloud sandbox client, so no workspace to destroy.
  std::function<void(std::string_view session_id)> destroy_cloud_workspace = nullptr;
  // Stops the cloud task of a sandboxed session whose agent did not take
  // Stop's abort; the abort's error stands without it.
  // `app` (null in tests) is where its events go.
  std::function<Result<void>(shell::App* app, std::string_view session_id,
                             const Error& abort_error)>
      sandbox_abort_failed = nullptr;
};

// The desktop Trash unless the hooks name another.
git::MoveToTrash trash_of(const SessionCommandHooks& hooks);
// The hooks' worktree-name sources, with git's own for those not given.
store::WorktreeNameSources worktree_names_of(const SessionCommandHooks& hooks);
void emit_workflow_changed(const SessionCommandHooks& hooks, const nlohmann::ordered_json& payload);

std::shared_ptr<std::mutex> session_fence_lock(std::string_view session_id);

}  // namespace quorvel::session
