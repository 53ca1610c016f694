/*
 * Translates between a checkout's workspace key and the keys of the sandbox sessions that belong
 * to it, in both directions. Session rows and directory keys come through the caller's two
 * functions, and a failure in either one gives a narrower answer instead of an error. Only a
 * failed store read reaches the caller of the first lookup as an error.
 */
#include "workflow/summaries/project_keys.h"

#include "base/log.h"
#include "workflow/log_targets.h"
#include "workflow/store/listings.h"

namespace quorvel::workflow {
namespace {

bool is_sandbox_session(const ::quorvel::store::SessionIndexItem& item) {
  return item.harness.is_pi_sandbox();
}

}  // namespace

Result<std::optional<std::string>> workflow_command_project(
    const std::filesystem::path& database_path, std::string_view session_id,
    const SessionRowsReader& rows, const WorkspaceKeyOf& key_of) {
  auto store = QV_TRY(store::open_workflow_store(database_path, store::current_host_epoch()));
  auto key = QV_TRY(store::latest_run_workspace(store, session_id));
  // A checkout key is already the answer, so the session index is read only for a sandbox key:
  // "sandbox:abc" looks for session "abc".
  if (!key || key->rfind(kSandboxKeyPrefix, 0) != 0) return key;
  const std::string sandbox_session = key->substr(kSandboxKeyPrefix.size());
  auto index = rows();
  if (!index || !*index) return key;
  for (const auto& item : **index) {
    if (item.session_id != sandbox_session) continue;
    if (!is_sandbox_session(item)) return key;
    auto project = key_of(item.session_id, item.project_path);
    // If the directory can't be resolved, the sandbox key stands, which still names the run's own
    // workspace.
    return project ? std::optional<std::string>(std::move(*project)) : key;
  }
  return key;
}

std::vector<std::string> lesson_workspace_keys(const std::string& project_key,
                                               const SessionRowsReader& rows,
                                               const WorkspaceKeyOf& key_of) {
  std::vector<std::string> keys = {project_key};
  if (project_key.rfind(kSandboxKeyPrefix, 0) == 0) return keys;
  auto index = rows();
  if (!index || !*index) {
    log::warn(kWorkflowLogTarget, "[workflow] lessons and checks read only {}: {}", project_key,
              index ? std::string("no session index") : index.error().chain());
    return keys;
  }
  for (const auto& item : **index) {
    if (!is_sandbox_session(item)) continue;
    auto key = key_of(item.session_id, item.project_path);
    // A sandbox session whose directory doesn't resolve is left out silently; the remaining
    // sessions are still tried.
    if (key && *key == project_key)
      keys.push_back(std::string(kSandboxKeyPrefix) + item.session_id);
  }
  return keys;
}

}  // namespace quorvel::workflow
