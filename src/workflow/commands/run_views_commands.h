// The interface's run views: a task's runs since a change cursor with the
// run of another task that holds its workspace (`workflow_runs`), a run's
// replay checkpoints page by page (`workflow_history`), the runs waiting for
// the user (`workflow_waiting`) and one attempt with its whole trace
// (`workflow_attempt`). They only read.
//
// Threads: each command's store read blocks; the commands run as tasks on
// the worker pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"

namespace quorvel::workflow::engine {

// {"owner", "runs", "cursor", "reset"}.
Result<command::Json> workflow_runs_reply(const std::filesystem::path& database_path,
                                          std::string_view session_id,
                                          std::optional<std::uint64_t> after);
// {"checkpoints", "nextBefore", "warnings"}.
Result<command::Json> workflow_history_reply(const std::filesystem::path& database_path,
                                             std::string_view session_id, std::string_view run_id,
                                             std::optional<std::uint64_t> before);
Result<command::Json> workflow_waiting_reply(const std::filesystem::path& database_path);
Result<command::Json> workflow_attempt_reply(const std::filesystem::path& database_path,
                                             std::string_view session_id, std::string_view run_id,
                                             std::string_view attempt_id,
                                             std::optional<std::uint64_t> revision);

void add_run_view_commands(std::vector<command::Command>& commands);

}  // namespace quorvel::workflow::engine
