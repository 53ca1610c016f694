// The interface's reading commands over finished work: a run's receipt
// (`workflow_receipt`, as it stands or at a stored checkpoint, with the
// checkout compared on request), the pull-request draft of a task's changes
// (`workflow_pr_draft`), and the lessons of the task's project with their
// settling (`workflow_lessons`, `workflow_settle_lesson`). Only settling
// writes: a guide line or a settled row.
//
// Threads: each body blocks on the store, git or the gate script; the
// commands run them as tasks on the worker pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"
#include "workflow/summaries/evidence_summary.h"

namespace quorvel::workflow::engine {

// The receipt object, keys in the interface's order; null for an analysis.
nlohmann::ordered_json receipt_view_json(const GateEvidenceSummary& summary);

Result<nlohmann::ordered_json> workflow_receipt_reply(const std::filesystem::path& database_path,
                                                      std::string_view session_id,
                                                      std::string_view run_id,
                                                      std::optional<std::uint64_t> revision,
                                                      bool compare);

void add_receipt_commands(std::vector<command::Command>& commands);

}  // namespace quorvel::workflow::engine
