/*
 * Changes single rows of the session index by id, through one shared path. Each public function
 * hands `change_index` a callback that finds the row, edits it in the cached rows and answers
 * whether the change counts; `change_index` does the locking and then saves or schedules the
 * write. Results leave through variables the callback captures and fills while the lock is held. A
 * missing row shows as an empty result or false where the return type has room for it.
 */
#include "store/session_index_updates.h"

#include <filesystem>
#include <utility>

#include "base/ids.h"
#include "base/text.h"

namespace quorvel::store {
namespace {

enum class Persist { kSaveNow, kDeferred };

// With duplicate ids the first row wins. The pointer leads into `rows`, so use it only inside the
// callback and before anything is appended.
SessionIndexItem* find_row(SessionRows& rows, std::string_view session_id) {
  for (auto& row : rows) {
    if (row.session_id == session_id) return &row;
  }
  return nullptr;
}

// The frame every change shares: path, lock, private rows, the change, then
// the save (after the lock is released) or the scheduled write-back.
// `change` gets the row (null when missing) and tells whether it changed
// anything to count.
template <typename Change>
Result<void> change_index(SessionIndexStore& store, Persist persist, Change&& change) {
  const std::filesystem::path path = QV_TRY(store.session_index_path());
  SessionIndexStore::Locked locked = store.lock();
  SessionRows& rows = *QV_TRY(locked.cached_session_index(path));
  // A callback may answer false only if it left the rows alone; an edit made anyway would stay in
  // the cached rows without being counted or scheduled for writing.
  if (!change(rows)) return ok();
  // Counted before the share is taken, so the rows and the counter handed to the save belong to
  // the state after this change.
  locked.mark_changed();
  if (persist == Persist::kDeferred) {
    locked.schedule_write_back();
    return ok();
  }
  // The share is taken under the lock and the lock released before the file work, so other threads
  // need not wait for the disk. `rows` must not be touched after `unlock`. A failed save is
  // returned as the error; the edit in the cached rows is not undone here.
  SessionIndexStore::Locked::Share share = locked.share();
  locked.unlock();
  return store.save_session_index(path, std::move(share.rows), share.counter);
}

}  // namespace

Result<void> insert_session_item(SessionIndexStore& store, SessionIndexItem item) {
  QV_TRY_VOID(check_session_id(item.session_id));
  return change_index(store, Persist::kSaveNow, [&](SessionRows& rows) {
    // The search is over before `item` is moved from, so its id is still readable. Replacing takes
    // the whole row, `extra` included: unknown keys of the old row stay only if the caller copied
    // them into `item`.
    if (SessionIndexItem* row = find_row(rows, item.session_id)) {
      *row = std::move(item);
    } else {
      rows.push_back(std::move(item));
    }
    return true;
  });
}

Result<void> update_session_model(SessionIndexStore& store, std::string_view session_id,
                                  std::string model, Effort effort, PermissionMode permission_mode,
                                  bool fast) {
  return change_index(store, Persist::kDeferred, [&](SessionRows& rows) {
    SessionIndexItem* row = find_row(rows, session_id);
    // This ends as success, so the caller cannot tell an unknown id from a recorded choice.
    if (row == nullptr) return false;
    row->modified = store.now_iso8601();
    row->model = std::move(model);
    row->effort = effort;
    row->permission_mode = permission_mode;
    row->fast = fast;
    return true;
  });
}

Result<std::optional<SessionIndexItem>> set_session_status(SessionIndexStore& store,
                                                           std::string_view session_id,
                                                           SessionStatus status) {
  std::optional<SessionIndexItem> changed;
  QV_TRY_VOID(change_index(store, Persist::kDeferred, [&](SessionRows& rows) {
    SessionIndexItem* row = find_row(rows, session_id);
    if (row == nullptr) return false;
    // `Idle` and `Failed` set the status alone; the old stop record and `modified` stay.
    row->status = status;
    if (status == SessionStatus::InProgress) row->stop.reset();
    if (status == SessionStatus::Completed) row->modified = store.now_iso8601();
    // Copied while the lock is held, because `row` is not usable after it.
    changed = clone_session_item(*row);
    return true;
  }));
  return changed;
}

Result<void> clear_session_fast(SessionIndexStore& store, std::string_view session_id) {
  return change_index(store, Persist::kDeferred, [&](SessionRows& rows) {
    SessionIndexItem* row = find_row(rows, session_id);
    if (row == nullptr || !row->fast) return false;
    row->fast = false;
    return true;
  });
}

Result<std::optional<SessionIndexItem>> mark_worktree_removed(SessionIndexStore& store,
                                                              std::string_view session_id) {
  std::optional<SessionIndexItem> changed;
  QV_TRY_VOID(change_index(store, Persist::kSaveNow, [&](SessionRows& rows) {
    SessionIndexItem* row = find_row(rows, session_id);
    if (row == nullptr) return false;
    // With project "/p" and worktree "/w/a", `cwd` goes from "/w/a" to "/p". `branch` keeps its
    // value.
    row->cwd = row->project_path;
    row->worktree_name.reset();
    row->worktree_removed = true;
    changed = clone_session_item(*row);
    return true;
  }));
  return changed;
}

Result<std::optional<SessionIndexItem>> set_session_flags(SessionIndexStore& store,
                                                          std::string_view session_id,
                                                          std::optional<bool> archived,
                                                          std::optional<bool> pinned) {
  std::optional<SessionIndexItem> changed;
  QV_TRY_VOID(change_index(store, Persist::kSaveNow, [&](SessionRows& rows) {
    SessionIndexItem* row = find_row(rows, session_id);
    if (row == nullptr) return false;
    if (archived) row->archived = *archived;
    if (pinned) row->pinned = *pinned;
    changed = clone_session_item(*row);
    return true;
  }));
  return changed;
}

Result<bool> set_session_title(SessionIndexStore& store, std::string_view session_id,
                               std::string title) {
  bool found = false;
  QV_TRY_VOID(change_index(store, Persist::kSaveNow, [&](SessionRows& rows) {
    SessionIndexItem* row = find_row(rows, session_id);
    if (row == nullptr) return false;
    // Returned only after the save, so a failed save gives the error and not true.
    found = true;
    row->title = std::string(text::take_chars(title, kSessionTitleMaxChars));
    return true;
  }));
  return found;
}

Result<void> clear_worktree_removed(SessionIndexStore& store, std::string_view session_id) {
  return change_index(store, Persist::kSaveNow, [&](SessionRows& rows) {
    SessionIndexItem* row = find_row(rows, session_id);
    // Clears the mark alone. `cwd` and `worktree_name`, which `mark_worktree_removed` changed, are
    // not brought back here.
    if (row == nullptr || !row->worktree_removed) return false;
    row->worktree_removed = false;
    return true;
  });
}

}  // namespace quorvel::store
