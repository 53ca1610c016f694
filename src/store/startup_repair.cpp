/*
 * Brings the session index back in line with the disk at launch and starts the launch tasks around
 * that work. The status reset and the backfill each edit all rows in one index change. The
 * worktree migration walks a snapshot instead, does its file and git work without the index lock,
 * and then changes one row at a time, looking it up again by id because the live rows may have
 * moved on. `migrate_worktrees_at_startup` fixes the order of the steps, and a failed step does
 * not stop the ones after it.
 */
#include "store/startup_repair.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "base/log.h"
#include "base/log_targets.h"
#include "base/text.h"
#include "store/worktree_names.h"

namespace quorvel::store {

namespace fs = std::filesystem;

namespace {

// One change of the index that saves now: `change` edits the rows under the
// index lock and says whether it changed anything; nothing changed, nothing
// written.
Result<void> change_index(SessionIndexStore& index,
                          const std::function<bool(SessionRows&)>& change) {
  auto path = QV_TRY(index.session_index_path());
  auto locked = index.lock();
  auto* rows = QV_TRY(locked.cached_session_index(path));
  if (!change(*rows)) return ok();
  locked.mark_changed();
  // Rows and counter are taken together under the lock, and the save runs after its release.
  // `rows` is off limits from `unlock` on.
  auto share = locked.share();
  locked.unlock();
  return index.save_session_index(path, std::move(share.rows), share.counter);
}

SessionIndexItem* find_row(SessionRows& rows, std::string_view session_id) {
  for (auto& row : rows)
    if (row.session_id == session_id) return &row;
  return nullptr;
}

// Following links, like a user looking at the folder would.
bool exists_following(const std::string& path) {
  struct stat info {};
  // Any failure of `stat` counts as absent, so a dangling link or an unreadable parent folder
  // looks like a missing worktree.
  return ::stat(path.c_str(), &info) == 0;
}

// Without `spawn` the task runs right here, and the next start-up step waits for it.
void start(const StartupTasks& tasks, const LaunchTask& task) {
  if (!task) return;
  if (tasks.spawn)
    tasks.spawn(task);
  else
    task();
}

// Up to the rename, a problem returns early and leaves the tree and the row as they were, so the
// next launch can try again. After the rename there is no early return: the tree is already at
// `managed`, so the row must follow even when the git repair failed.
void move_legacy_tree(SessionIndexStore& index, const WorktreeRepairServices& services,
                      const SessionIndexItem& row, const std::string& legacy,
                      const std::string& managed) {
  // Without an inspector the default disposition applies, which is readable and unlocked, so the
  // move goes ahead.
  auto disposition = services.inspect_worktree ? services.inspect_worktree(legacy, row.project_path)
                                               : WorktreeDisposition{};
  if (disposition.unreadable) {
    log::warn(kStoreLogTarget,
              "[worktree migrate] git could not read {}; leaving it for the next launch", legacy);
    return;
  }
  if (disposition.lock) {
    log::warn(kStoreLogTarget,
              "[worktree migrate] {} is locked ({}); leaving it for the next launch", legacy,
              *disposition.lock);
    return;
  }
  // `rename` does not create missing parent folders.
  auto parent = fs::path(managed).parent_path();
  std::error_code created;
  fs::create_directories(parent, created);
  if (created) {
    log::warn(kStoreLogTarget, "[worktree migrate] could not create {}: {}", parent.string(),
              Error::from_errno(created.value()).text());
    return;
  }
  // `rename` cannot cross file systems; such a move fails here and the tree stays at its legacy
  // place.
  if (::rename(legacy.c_str(), managed.c_str()) != 0) {
    log::warn(kStoreLogTarget, "[worktree migrate] could not move {}: {}", legacy,
              Error::from_errno(errno).text());
    return;
  }
  // Git records absolute worktree paths by default, so a moved tree has to be linked again from
  // the project. "--end-of-options" keeps a path that begins with a dash from being read as an
  // option.
  auto repaired = services.run_git_checked
                      ? services.run_git_checked(
                            row.project_path, {"worktree", "repair", "--end-of-options", managed})
                      : Result<void>(fail("no git runner was given"));
  if (!repaired)
    log::warn(kStoreLogTarget, "[worktree migrate] could not repair {}: {}", managed,
              repaired.error().text());
  // If this fails, the next launch finds no legacy tree but an existing managed one, and
  // `migrate_row` then corrects `cwd`.
  auto rewritten = change_index(index, [&](SessionRows& rows) {
    auto* current = find_row(rows, row.session_id);
    if (!current) return false;
    current->cwd = managed;
    return true;
  });
  if (!rewritten)
    log::warn(kStoreLogTarget, "[worktree migrate] moved the tree but could not rewrite {}: {}",
              row.session_id, rewritten.error().text());
}

// The row must have a worktree name; it is read without a check.
void migrate_row(SessionIndexStore& index, const WorktreeRepairServices& services,
                 const SessionIndexItem& row) {
  const auto& name = *row.worktree_name;
  // A name the application would not write (a damaged index) is left alone,
  // so nothing outside the legacy folders can be moved.
  if (!is_valid_worktree_name(name)) {
    log::warn(kStoreLogTarget, "[worktree migrate] skipping {}: its worktree name is not valid",
              row.session_id);
    return;
  }
  auto managed = services.managed_worktree_path(row.project_path, name);
  std::optional<std::string> legacy;
  // The first folder with a match wins, so ".quorvel" goes before ".claude" when both hold the
  // name.
  for (auto folder : kLegacyWorktreeFolders) {
    auto candidate = legacy_worktree_path(row.project_path, name, folder);
    if (exists_following(candidate)) {
      legacy = std::move(candidate);
      break;
    }
  }
  bool managed_exists = exists_following(managed);
  // A tree is moved only when the managed place is free. If both exist, the legacy one stays where
  // it is and the row points at the managed one.
  if (legacy && !managed_exists) return move_legacy_tree(index, services, row, *legacy, managed);

  // With neither tree present, a row without `fork_from` goes back to the project checkout and is
  // marked removed; one with `fork_from` is pointed at the managed path although nothing is there
  // yet.
  bool removed = !legacy && !managed_exists && !row.fork_from;
  const std::string& candidate = removed ? row.project_path : managed;
  // Rows already at the chosen directory cost no write.
  if (candidate == row.cwd) return;
  // A failed correction is found again at the next launch; it is not logged.
  (void)change_index(index, [&](SessionRows& rows) {
    auto* current = find_row(rows, row.session_id);
    if (!current) return false;
    current->cwd = candidate;
    if (removed) {
      current->worktree_name.reset();
      current->worktree_removed = true;
    }
    return true;
  });
}

}  // namespace

std::string legacy_worktree_path(const std::string& project, const std::string& name,
                                 std::string_view folder) {
  // Project "/p", name "a" and folder ".claude" give "/p/.claude/worktrees/a".
  return text::to_valid_utf8(
      (fs::path(project) / std::string(folder) / "worktrees" / name).string());
}

void reset_in_progress_statuses(SessionIndexStore& index) {
  auto reset = change_index(index, [](SessionRows& rows) {
    bool changed = false;
    for (auto& row : rows) {
      if (row.status != SessionStatus::InProgress) continue;
      row.status = SessionStatus::Idle;
      changed = true;
    }
    return changed;
  });
  if (!reset) log::error(log::kAppLogTarget, "[status reset err] {}", reset.error().text());
}

void migrate_legacy_worktrees(SessionIndexStore& index, const WorktreeRepairServices& services) {
  // The loop below runs over this snapshot, so the index changes made for one row do not disturb
  // the walk.
  auto snapshot = index.session_index_snapshot();
  if (!snapshot) {
    log::error(log::kAppLogTarget, "[worktree migrate err] {}", snapshot.error().text());
    return;
  }
  if (!services.managed_worktree_path) return;
  for (const auto& row : **snapshot)
    if (row.worktree_name) migrate_row(index, services, row);
}

void backfill_worktree_removed(SessionIndexStore& index) {
  auto backfilled = change_index(index, [](SessionRows& rows) {
    bool changed = false;
    for (auto& row : rows) {
      if (row.worktree_name || row.worktree_removed || row.cwd != row.project_path) continue;
      // The size is in bytes; a shorter branch name is passed over even when it has the prefix.
      if (!row.branch || row.branch->size() < 9 || !row.branch->starts_with(kWorktreeBranchPrefix))
        continue;
      row.worktree_removed = true;
      changed = true;
    }
    return changed;
  });
  if (!backfilled)
    log::error(log::kAppLogTarget, "[worktree backfill err] {}", backfilled.error().text());
}

void migrate_worktrees_at_startup(SessionIndexStore& index, const StartupTasks& tasks,
                                  const WorktreeRepairServices& services) {
  // The reset comes before any launch task starts, so a session that such a task sets to
  // "in_progress" is not put back to idle.
  reset_in_progress_statuses(index);
  for (const auto* task : {&tasks.recover_triage_runs, &tasks.run_coworker_poll,
                           &tasks.resume_issue_tasks, &tasks.clean_up_workspace_keys,
                           &tasks.run_autofix_watch, &tasks.attach_waiting_cloud_workflows})
    start(tasks, *task);
  migrate_legacy_worktrees(index, services);
  // Rows the migration has just marked removed are skipped here.
  backfill_worktree_removed(index);
  // Called directly and not through `start`, so it has returned before the sweeps begin.
  if (tasks.clean_up_recordings) tasks.clean_up_recordings();
  for (const auto* task :
       {&tasks.run_idle_sweep, &tasks.run_sandbox_sweep, &tasks.worktree_sweep_task})
    start(tasks, *task);
  // With `spawn` set, the sweeps may still be running when this event goes out.
  if (tasks.emit) tasks.emit(kWorkflowChangedEvent, nlohmann::ordered_json("*"));
  start(tasks, tasks.workflow_maintenance_task);
}

}  // namespace quorvel::store
