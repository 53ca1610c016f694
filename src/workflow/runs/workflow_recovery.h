// What a cloud task's agent start asks of the workflow store once the new
// agent has said which workflow drivers it carries: the session's active
// runs driven by any other driver have lost their executor and are let go,
// each in its own transition (`write_run_transition`).
//
// Threads: blocking; call on the worker pool. The session driver waits for
// it there, so no prompt reaches the agent before the runs are settled.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/runs/run_loading.h"

namespace quorvel::workflow {

struct RecoveryServices {
  std::function<Result<std::filesystem::path>()> database_path = workflow_database_path;
  // Waits (bounded) for the judgement writes queued so far.
  std::function<void()> flush_judgement_writes;
};

// Without a workflow database there is no run to settle and none is made.
Result<void> recover_session_runs(std::string_view session_id,
                                  const std::vector<std::string>& drivers,
                                  const RecoveryServices& services = {});

}  // namespace quorvel::workflow
