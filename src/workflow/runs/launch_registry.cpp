#include "workflow/runs/launch_registry.h"

#include <set>
#include <stdexcept>
#include <system_error>

#include "base/log.h"
#include "base/poisonable.h"
#include "workflow/log_targets.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow {
namespace {

using store::Connection;

Poisonable<std::set<std::string, std::less<>>>& launches() {
  static Poisonable<std::set<std::string, std::less<>>> registry;
  return registry;
}

auto lock_launches() {
  auto guard = launches().lock();
  if (guard.poisoned()) throw std::runtime_error(std::string(kLaunchesPoisoned));
  return guard;
}

// False for a database that does not exist yet; else the query's answer on a
// read-only connection of its own.
Result<bool> exists_in_store(const std::filesystem::path& database_path, std::string_view sql,
                             std::string_view session_id) {
  std::error_code error;
  if (!std::filesystem::exists(database_path, error)) return false;
  auto connection = QV_TRY(
      Connection::open(database_path, Connection::Mode::read_only, store::kReadOnlyBusyTimeoutMs));
  auto query = QV_TRY(connection.prepare(sql));
  query.bind(1, session_id);
  if (!QV_TRY(query.step())) return false;
  return query.column_int(0) != 0;
}

}  // namespace

Result<WorkflowLaunch> WorkflowLaunch::begin(std::string session_id) {
  auto guard = lock_launches();
  if (!guard->insert(session_id).second) return fail(std::string(kLaunchAlreadyRunning));
  return WorkflowLaunch(std::move(session_id));
}

WorkflowLaunch::~WorkflowLaunch() {
  if (session_) release_workflow_launch(*session_);
}

bool workflow_launch_in_progress(std::string_view session_id) {
  return lock_launches()->contains(session_id);
}

void release_workflow_launch(std::string_view session_id) {
  auto guard = launches().lock();
  // Called from destructors: a poisoned registry still lets the entry go.
  if (auto found = guard->find(session_id); found != guard->end()) guard->erase(found);
}

Result<bool> session_has_active_run(const std::filesystem::path& database_path,
                                    std::string_view session_id) {
  if (workflow_launch_in_progress(session_id)) return true;
  return exists_in_store(
      database_path, "SELECT EXISTS(SELECT 1 FROM runs WHERE session=? AND active=1)", session_id);
}

bool workflow_chat_admission(const std::filesystem::path& database_path,
                             std::string_view session_id) {
  if (workflow_launch_in_progress(session_id)) return true;
  auto held = exists_in_store(
      database_path,
      "SELECT EXISTS(SELECT 1 FROM runs WHERE session=? AND active=1 AND CASE WHEN "
      "json_valid(state) THEN json_extract(state,'$.status') IN ('running','cancelling') ELSE 0 "
      "END)",
      session_id);
  if (!held) {
    log::warn(kRunsLogTarget, "could not read workflow chat admission for {}: {}",
              session_id, held.error().chain());
    return false;
  }
  return *held;
}

Result<std::vector<ActiveRunId>> active_workflow_runs(
    const std::filesystem::path& database_path, const std::optional<std::string>& session_id) {
  auto store = QV_TRY(store::open_workflow_store(database_path, store::current_host_epoch()));
  auto query = QV_TRY(store.connection.prepare(
      "SELECT id,session FROM runs WHERE active=1 AND (?1 IS NULL OR session=?1) "
      "ORDER BY rowid DESC"));
  if (session_id) {
    query.bind(1, *session_id);
  } else {
    query.bind_null(1);
  }
  std::vector<ActiveRunId> runs;
  while (QV_TRY(query.step())) runs.push_back({query.column_text(0), query.column_text(1)});
  return runs;
}

}  // namespace quorvel::workflow
