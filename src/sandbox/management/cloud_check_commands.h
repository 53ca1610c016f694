// The two commands with which the sandbox settings tell whether the cloud
// sandbox can be used from a project: `cloud_sandbox_connection` names the
// workspace connection its sandboxes would run through (never talking to the
// service), and `check_cloud_sandbox` asks the service for its health with
// that connection's key. Neither writes anything; the key never leaves them.
//
// Threads: the bodies block on files and the service (worker threads).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"
#include "sandbox/cloudflare/cloud_client.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kUnreadableHealth =
    "The cloud sandbox returned an unreadable health reply";

// "{workspace} · {connection's workspace}/{corpus}" for the project (or the
// first open project when none is given).
Result<std::string> cloud_sandbox_connection(const std::optional<std::string>& project,
                                             const CloudEnv& env);

// {"ok","version","image"} as the service's "/v1/health" says them.
Result<nlohmann::ordered_json> check_cloud_sandbox(const std::optional<std::string>& project,
                                                   const CloudEnv& env);
// The health reply read strictly: an object with all three members (others
// ignored) or an array of exactly those three values in that order.
Result<nlohmann::ordered_json> read_cloud_health(const nlohmann::ordered_json& reply);

// `environment` gives the service's address and the workspace registry at
// each call.
void add_cloud_check_commands(std::vector<command::Command>& commands,
                              std::function<CloudEnv()> environment);

}  // namespace quorvel::sandbox
