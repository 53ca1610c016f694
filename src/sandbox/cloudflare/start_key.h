// The start key of a session's cloud task: which workspace credential
// started it. 24 lowercase hex digits, the first 12 bytes of SHA-256 over
// the connection's corpus id (empty without one), a line feed and the
// workspace key. Kept as the lifecycle record's `started_with`; the key
// itself never leaves this function.
//
// Threads: any; blocks on the file system.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "sandbox/cloudflare/cloud_client.h"

namespace quorvel::sandbox {

std::string start_key_of(std::string_view vault, std::string_view workspace_key);

// The key of the project the session's sandbox was made from.
Result<std::string> sandbox_cloud_project_key(std::string_view session_id,
                                              const CloudEnv& env = {});

}  // namespace quorvel::sandbox
