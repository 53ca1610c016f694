#include "workflow/runs/launch_registry.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>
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

// The read-only connection that the questions ask on, kept while the
// database stays the same file: a send asks before every prompt, and opening
// the store and reading its schema cost more than the question. Each
// question is a read transaction of its own, so it sees every committed run.
struct StoreReader {
  std::mutex mutex;
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<Connection> connection;
};

// False for a database that does not exist yet; else the query's answer.
Result<bool> active_in_store(const std::filesystem::path& database_path,
                             std::string_view session_id, bool running_only) {
  static StoreReader reader;
  struct stat file {};
  if (::stat(database_path.c_str(), &file) != 0) return false;
  std::lock_guard lock(reader.mutex);
  if (!reader.connection || reader.path != database_path || reader.device != file.st_dev ||
      reader.inode != file.st_ino) {
    reader.connection.reset();
    reader.connection = QV_TRY(Connection::open(database_path, Connection::Mode::read_only,
                                                store::kReadOnlyBusyTimeoutMs));
    reader.path = database_path;
    reader.device = file.st_dev;
    reader.inode = file.st_ino;
  }
  auto held = store::has_active_run(*reader.connection, session_id, running_only);
  // A failed question opens the store afresh next time.
  if (!held) reader.connection.reset();
  return held;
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
