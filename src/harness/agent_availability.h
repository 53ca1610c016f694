// Which agent kinds can run here, for the interface's `agent_availability`:
// one entry per checked kind (today only "pi"), saying whether a session of
// that kind can start and, when its program is missing, how to install it.
//
// Threads: any; `agent_availability` runs the executable search (call from
// a worker).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::harness {

inline constexpr std::string_view kPiInstallScriptUrl = "https://pi.dev/install.sh";
inline constexpr std::string_view kPiDocsUrl = "https://pi.dev/docs/latest";

// "harness", "available", "label", "reason", "installCommand", "docsUrl".
nlohmann::ordered_json availability_entry(std::string_view kind, bool found, bool available);

// The reply, with the locator's answers given by the caller (tests) or the
// process's locator.
nlohmann::ordered_json agent_availability(
    const std::function<bool(std::string_view kind)>& find_pi_binary,
    const std::function<bool(std::string_view kind)>& pi_available);
nlohmann::ordered_json agent_availability();

}  // namespace quorvel::harness
