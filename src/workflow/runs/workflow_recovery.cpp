/*
 * Resolves the database path, flushes queued judgement writes, and then lets write_run_transition
 * settle the session's runs against the given drivers.
 */
#include "workflow/runs/workflow_recovery.h"

#include <system_error>

#include "workflow/runs/executor_disconnect.h"

namespace quorvel::workflow {

Result<void> recover_session_runs(std::string_view session_id,
                                  const std::vector<std::string>& drivers,
                                  const RecoveryServices& services) {
  const auto database =
      QV_TRY(services.database_path ? services.database_path() : workflow_database_path());
  if (services.flush_judgement_writes) services.flush_judgement_writes();
  std::error_code error;
  // Only a definite absence ends here; if the existence check itself fails, the transition is
  // still attempted.
  if (!std::filesystem::exists(database, error) && !error) return ok();
  return write_run_transition(database, session_id, drivers);
}

}  // namespace quorvel::workflow
