// The agent's workspace_memory tool: a verified request of a session's
// agent is checked (operation, mode, arguments), sent to the hosted memory
// of the session's own workspace, and answered on the agent's line. Every
// refusal made here carries the code "memory_unavailable".
//
// Threads: `memory_tool_answer` blocks on the network; the service runs it
// on the spawner it is given.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "harness/pi_connection.h"
#include "memory/hosted_memory.h"

namespace quorvel::memory {

inline constexpr std::string_view kMemorySessionGone = "This session no longer exists.";

// The answer for one request of the session's agent.
nlohmann::json memory_tool_answer(HostedMemoryClient& client, std::string_view session_id,
                                  const nlohmann::json& request);

// What the extension router calls for a session's memory requests: the
// answer is made on `spawn` and written back on the connection.
std::function<void(nlohmann::ordered_json, std::string, std::shared_ptr<harness::PiConnection>)>
workspace_memory_service(std::function<bool(std::function<void()>)> spawn, std::string session_id);

}  // namespace quorvel::memory
