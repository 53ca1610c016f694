// Recording a new team-service connection: the service is asked, with the
// key a sign-in produced, for the workspace its corpus belongs to; every
// part of the answer is checked, and only then the key is stored under the
// connection key name (an older, different key kept aside under a
// "#replaced-" name for revocation) and the connection recorded. The
// request runs without a lock; the recording is refused when the workspace
// changed meanwhile.
//
// Threads: any; blocks on the network and the file system.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "projects/workspaces/workspace_registry.h"
#include "projects/workspaces/workspace_storage.h"

namespace quorvel::projects {

inline constexpr std::string_view kSettingsChangedDuringVerification =
    "Workspace settings changed during verification. Retry the connection.";

// Returns the registry as saved.
Result<WorkspaceRegistry> verify_workspace_identity(const WorkspaceEnv& env,
                                                    std::string_view workspace_id,
                                                    std::string_view base_url,
                                                    std::string_view corpus_id,
                                                    std::string_view key);

// Records the standing a sign-in returned, if the workspace is still
// connected to `corpus_id`; the revision is left alone, so a verification
// under way is not disturbed.
Result<void> keep_sign_in_standing(const WorkspaceEnv& env, std::string_view workspace_id,
                                   std::string_view corpus_id,
                                   const nlohmann::ordered_json& standing);

// Puts `key` under `name`; a different team-service key stored there is kept
// under "{name}#replaced-{32 hex digits}".
void keep_replaced_key(WorkspaceCredentials& keys, const std::string& name, std::string_view key);

}  // namespace quorvel::projects
