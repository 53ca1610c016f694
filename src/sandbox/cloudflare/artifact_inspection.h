// The workflow gate script run inside a session's cloud task: the caller's
// argument list on "/workspace", with standard input (the exec call has
// none) uploaded as base64 in pieces and fed from a file in the task's
// "/tmp", removed again by the same command.
//
// Threads: any; blocks for the task's commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sandbox/cloudflare/cloud_client.h"

namespace quorvel::sandbox {

inline constexpr std::size_t kStdinPieceChars = 98'304;

// The command's standard output, within the artifact inspection's limits.
Result<std::string> inspect_sandbox_artifacts(const std::optional<std::string>& input,
                                              std::string_view sandbox_id,
                                              const std::vector<std::string>& arguments,
                                              const CloudEnv& env = {});

}  // namespace quorvel::sandbox
