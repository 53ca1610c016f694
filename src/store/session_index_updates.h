// The five changes of single index rows: adding or replacing a session's row,
// recording its model choice, its status, clearing its fast flag and marking
// its worktree removed. Each finds the first row with the id (byte for byte)
// under the index lock, changes it and counts the change; an insert and a
// worktree removal are saved before they return, the other three go through
// the delayed write-back (at most one write per 150 ms). A session without a
// row is no error: nothing changes and nothing is written.
//
// Threads: call from worker threads; the saving operations block on the
// file, the deferred ones never touch it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/session_index.h"
#include "store/session_index_item.h"

namespace quorvel::store {

// Replaces the row with the same `sessionId` in place, else appends it; every
// field, the times included, is the caller's. The id is checked first
// ("Invalid task identity"). Saved at once.
Result<void> insert_session_item(SessionIndexStore& store, SessionIndexItem item);

// Sets `modified` to now and the model settings. Deferred.
Result<void> update_session_model(SessionIndexStore& store, std::string_view session_id,
                                  std::string model, Effort effort, PermissionMode permission_mode,
                                  bool fast);

// Sets the status; "in_progress" also drops the last turn's stop record and
// "completed" sets `modified` to now. Gives the changed row. Deferred.
Result<std::optional<SessionIndexItem>> set_session_status(SessionIndexStore& store,
                                                           std::string_view session_id,
                                                           SessionStatus status);

// Clears `fast`; counted and deferred only when it was set.
Result<void> clear_session_fast(SessionIndexStore& store, std::string_view session_id);

// Moves the session back to its project checkout: `cwd` becomes
// `projectPath`, `worktreeName` goes, `worktreeRemoved` is set; `modified`
// stays. Saved at once; the row is given only when the save succeeded.
Result<std::optional<SessionIndexItem>> mark_worktree_removed(SessionIndexStore& store,
                                                              std::string_view session_id);

// Sets `archived` and `pinned` when given (`modified` stays) and saves the
// index at once, even when nothing changed; the row after the change, none
// when there is no row (nothing is written then).
Result<std::optional<SessionIndexItem>> set_session_flags(SessionIndexStore& store,
                                                          std::string_view session_id,
                                                          std::optional<bool> archived,
                                                          std::optional<bool> pinned);

// The most characters of a session title the index keeps; a longer one is
// cut to its first `kSessionTitleMaxChars` characters.
inline constexpr std::size_t kSessionTitleMaxChars = 200;

// Replaces the session's title (a generated one) and saves the index at
// once; false, with nothing written, when there is no row.
Result<bool> set_session_title(SessionIndexStore& store, std::string_view session_id,
                               std::string title);

// Clears `worktreeRemoved` once the session's worktree was made again.
// Saved at once; nothing is written when the mark was not set.
Result<void> clear_worktree_removed(SessionIndexStore& store, std::string_view session_id);

}  // namespace quorvel::store
