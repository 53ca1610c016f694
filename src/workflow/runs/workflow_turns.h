// The process-wide workflow turns: at most one "next" or "resume" of a run
// is handled at a time, across all sessions. The registry holds a weak
// reference per run id; a run's lock lives while a turn holds or waits for
// it, and dead entries are swept on every lookup.
//
// Threads: any. The registry mutex is held only for the lookup, never while
// a turn waits.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

namespace quorvel::workflow {

class WorkflowTurn {
 public:
  // Waits until no other turn of `run_id` is held.
  static WorkflowTurn take(std::string_view run_id);
  WorkflowTurn(WorkflowTurn&&) = default;
  WorkflowTurn& operator=(WorkflowTurn&&) = default;

 private:
  explicit WorkflowTurn(std::shared_ptr<std::mutex> lock);
  std::shared_ptr<std::mutex> lock_;
  std::unique_lock<std::mutex> held_;
};

// Runs with a live turn lock, for tests.
std::size_t live_workflow_turns();

}  // namespace quorvel::workflow
