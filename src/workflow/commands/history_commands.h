// The interface's reports over the history the workflow store keeps: the
// project checks of a task's project that teach the agents nothing
// (`workflow_check_health`), the intake judge's answers about one task
// (`session_judgements`), and how well each question's answers predicted
// what followed, over the newest judgements of every task
// (`get_judgement_calibration`). They only read.
//
// Threads: each body blocks on the store; the commands run them as tasks on
// the worker pool.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"
#include "workflow/summaries/project_keys.h"

namespace quorvel::workflow::engine {

// [{"command","finding","runs","failures","text"}], by command; empty when
// the task has no project yet.
Result<nlohmann::ordered_json> check_health_reply(const std::filesystem::path& database_path,
                                                  std::string_view session_id,
                                                  const SessionRowsReader& rows,
                                                  const WorkspaceKeyOf& key_of);

// {"total","byHook","byBackend","byPath","latest"}, after the pending
// judgement writes are done.
Result<nlohmann::ordered_json> session_judgements_reply(const std::filesystem::path& database_path,
                                                        std::string_view session_id);

// {"rows","truncated","questions"} over the newest judgements.
Result<nlohmann::ordered_json> judgement_calibration_reply(
    const std::filesystem::path& database_path);

void add_history_commands(std::vector<command::Command>& commands);

}  // namespace quorvel::workflow::engine
