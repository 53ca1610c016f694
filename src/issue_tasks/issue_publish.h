// What the pull request of an issue task is proven with: the files the
// session's issue run's final gate checked, the task's fetched work squashed
// into one commit on its start commit, and the explanation of a file whose
// stored bytes differ from what the gate saw.
//
// Threads: any worker; each call blocks on the store, git or the git library.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "issue_tasks/issue_task_record.h"
#include "issue_tasks/pull_request_evidence.h"

namespace quorvel::issue_tasks {

// The "files" of the record the final gate of the session's newest issue
// run kept; none when the run, the record or its files are missing or do
// not line up with the run's last passed run gate.
Result<std::optional<GateFiles>> read_final_gate_files(const std::filesystem::path& database,
                                                       std::string_view session_id);

struct SquashedWork {
  std::string commit;
  std::vector<ChangedFile> files;
};

// One commit, referenced by nothing, with the tree of "refs/heads/{branch}"
// on `start` as its only parent, and the files it changes in diff order.
Result<SquashedWork> squash_task_work(const std::filesystem::path& checkout,
                                      std::string_view branch, std::string_view start,
                                      std::string_view message);

// The commit the task's sandbox starts from, as its record holds it.
Result<std::string> sandbox_start_commit(const IssueTask& task);

// Why `file` is not what the gate saw (`gate_identity`): an attribute of the
// start commit's .gitattributes that rewrites its bytes, line endings git
// normalized, or a change after the gate. Ends with the gate suffix.
std::string explain_gate_mismatch(const std::string& project, const std::string& start,
                                  const ChangedFile& file,
                                  const std::optional<std::string>& gate_identity);

}  // namespace quorvel::issue_tasks
