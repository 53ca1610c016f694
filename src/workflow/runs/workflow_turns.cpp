/*
 * Gives each run id a mutex so that turns on the same run go one at a time. A shared registry maps
 * ids to weak pointers, and the turns themselves keep the mutexes alive.
 */
#include "workflow/runs/workflow_turns.h"

#include <map>
#include <string>

namespace quorvel::workflow {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> turns;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

WorkflowTurn::WorkflowTurn(std::shared_ptr<std::mutex> lock)
    : lock_(std::move(lock)), held_(*lock_) {}

WorkflowTurn WorkflowTurn::take(std::string_view run_id) {
  std::shared_ptr<std::mutex> lock;
  {
    std::lock_guard guard(registry().mutex);
    auto& turns = registry().turns;
    // Entries whose last turn has ended are dropped here, which keeps the map from growing with
    // every run id seen.
    std::erase_if(turns, [](const auto& entry) { return entry.second.expired(); });
    if (auto found = turns.find(run_id); found != turns.end()) lock = found->second.lock();
    if (!lock) {
      lock = std::make_shared<std::mutex>();
      turns.insert_or_assign(std::string(run_id), lock);
    }
  }
  // Waiting for the run's mutex starts after the registry mutex is released, so a busy run does
  // not hold up other ids.
  return WorkflowTurn(std::move(lock));
}

std::size_t live_workflow_turns() {
  std::lock_guard guard(registry().mutex);
  std::size_t live = 0;
  for (const auto& [id, lock] : registry().turns) live += lock.expired() ? 0 : 1;
  return live;
}

}  // namespace quorvel::workflow
