// The files a finished run's gates verified, read from its stored record:
// the verified-files record and the baseline's file list, both kept once as
// content-addressed objects and checked against their hashes on the way. A
// quarantined run yields no evidence.
//
// Threads: blocking; call on the worker pool.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "workflow/store/codec.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow::store {

inline constexpr std::string_view kEvidenceQuarantined =
    "Workflow evidence is quarantined; its original record is preserved";
inline constexpr std::string_view kNotThisTask = "Workflow does not belong to this task";

struct RunEvidencePair {
  Json verified;        // the verified-files record, null when none
  Json baseline_files;  // the baseline's "files", null when none
};

Result<RunEvidencePair> load_run_evidence(WorkflowStore& store, std::string_view session_id,
                                          std::string_view run_id);
Result<RunEvidencePair> read_receipt_evidence(const std::filesystem::path& database_path,
                                              std::string_view session_id, std::string_view run_id);

// Path to its text (none for a value that is not a string), by path.
using VerifiedFileMap = std::map<std::string, std::optional<std::string>>;
// The files verified by the final passed run gate of the session's newest
// readable triage run, when everything lines up; otherwise none.
Result<std::optional<VerifiedFileMap>> read_triage_verified_files(
    const std::filesystem::path& database_path, std::string_view session_id);

// The stored run value of a task's run, checked against its row.
Result<Json> read_task_run_row(Connection& connection, std::string_view run_id,
                               std::string_view session_id);

}  // namespace quorvel::workflow::store
