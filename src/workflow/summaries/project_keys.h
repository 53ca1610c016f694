// Which project a session's lessons and check history belong to, and under
// which workspace keys that project's runs and checks are found: the
// checkout's own key, plus "sandbox:{}" for each sandbox session whose
// project checkout it is.
//
// Threads: blocking (store and session index reads); call on the worker
// pool. The workspace key of a directory is given by the caller, the
// workflow runs' resolver.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/session_index.h"

namespace quorvel::workflow {

inline constexpr std::string_view kSandboxKeyPrefix = "sandbox:";

using WorkspaceKeyOf =
    std::function<Result<std::string>(std::string_view session_id, std::string_view directory)>;
using SessionRowsReader = std::function<Result<::quorvel::store::SharedSessionRows>()>;

// The key of the session's newest run; a sandbox key of a sandbox session
// the index knows becomes its project checkout's key. None without runs.
Result<std::optional<std::string>> workflow_command_project(
    const std::filesystem::path& database_path, std::string_view session_id,
    const SessionRowsReader& rows, const WorkspaceKeyOf& key_of);

// The project key first; never empty. An unreadable index narrows the keys
// to the project key, with a warning.
std::vector<std::string> lesson_workspace_keys(const std::string& project_key,
                                               const SessionRowsReader& rows,
                                               const WorkspaceKeyOf& key_of);

}  // namespace quorvel::workflow
