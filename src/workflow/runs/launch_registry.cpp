#include "workflow/runs/launch_registry.h"

#include <set>
#include <stdexcept>
#include <system_error>

#include "base/log.h"
#include "base/poisonable.h"
#include "workflow/log_targets.h"
#include "workflow/store/run_rows.h"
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
Result<bool> active_in_store(const std::filesystem::path& database_path,
                             std::string_view session_id, bool running_only) {
  std::error_code error;
  if (!std::filesystem::exists(database_path, error)) return false;
  auto connection = QV_TRY(
      Connection::open(database_path, Connection::Mode::read_only, store::kReadOnlyBusyTimeoutMs));
  return store::has_active_run(connection, session_id, running_only);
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
  return active_in_store(database_path, session_id, false);
}

bool workflow_chat_admission(const std::filesystem::path& database_path,
                             std::string_view session_id) {
  if (workflow_launch_in_progress(session_id)) return true;
  auto held = active_in_store(database_path, session_id, true);
  if (!held) {
    log::warn(kRunsLogTarget, "could not read workflow chat admission for {}: {}", session_id,
              held.error().chain());
    return false;
  }
  return *held;
}

Result<std::vector<ActiveRunId>> active_workflow_runs(
    const std::filesystem::path& database_path, const std::optional<std::string>& session_id) {
  auto store = QV_TRY(store::open_workflow_store(database_path, store::current_host_epoch()));
  std::vector<ActiveRunId> runs;
  for (auto& run : QV_TRY(store::active_run_ids(store.connection, session_id))) {
    runs.push_back({std::move(run.id), std::move(run.session)});
  }
  return runs;
}

}  // namespace quorvel::workflow
