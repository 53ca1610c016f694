// The host's own tools offered to the agent of a cloud task, sent as "tools"
// in its configure message: asking the user questions, and reading the
// workspace's code index. A fixed list, built anew at each call.
//
// Threads: pure.
#pragma once

#include <nlohmann/json.hpp>

namespace quorvel::harness {

// An array of two definitions {name, description, parameters}, the
// question tool first.
nlohmann::ordered_json agent_tool_definitions();

}  // namespace quorvel::harness
