/*
 * Turns what the executable search finds into the JSON list the interface shows. The overload
 * without arguments passes the process's locator to the other one, which asks both questions for
 * each kind and builds an entry from the answers.
 */
#include "harness/agent_availability.h"

#include <fmt/format.h>

#include "harness/locate_executables.h"

namespace quorvel::harness {

// Whether the program was found decides the reason and the install fields; `available` is passed
// through unchanged.
nlohmann::ordered_json availability_entry(std::string_view kind, bool found, bool available) {
  std::string label = kind == "pi" ? "pi" : kind == "pi_sandbox" ? "Sandbox" : std::string(kind);
  nlohmann::ordered_json entry;
  entry["harness"] = kind;
  entry["available"] = available;
  entry["label"] = label;
  entry["reason"] = found ? fmt::format("quorvel can't run {} sessions yet.", label)
                          : fmt::format("{} isn't installed, so this session can't start.", label);
  // Every branch sets both install keys, so a reader can rely on them: null when nothing needs
  // installing, empty text for a kind without known instructions.
  if (found) {
    entry["installCommand"] = nullptr;
    entry["docsUrl"] = nullptr;
  } else if (kind == "pi") {
    entry["installCommand"] = fmt::format("curl -fsSL {} | sh", kPiInstallScriptUrl);
    entry["docsUrl"] = kPiDocsUrl;
  } else if (kind == "pi_sandbox") {
    entry["installCommand"] = "Use a build of quorvel that carries its packaged sandbox runtime.";
    entry["docsUrl"] = kPiDocsUrl;
  } else {
    entry["installCommand"] = "";
    entry["docsUrl"] = "";
  }
  return entry;
}

nlohmann::ordered_json agent_availability(
    const std::function<bool(std::string_view kind)>& find_pi_binary,
    const std::function<bool(std::string_view kind)>& pi_available) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::array();
  for (std::string_view kind : {"pi"}) {
    bool found = find_pi_binary(kind);
    // Both questions are asked each time, since a program that is found may still not be
    // available.
    reply.push_back(availability_entry(kind, found, pi_available(kind)));
  }
  return reply;
}

nlohmann::ordered_json agent_availability() {
  return agent_availability(
      [](std::string_view kind) { return process_locator().find_pi_binary(kind); },
      [](std::string_view kind) { return process_locator().pi_available(kind); });
}

}  // namespace quorvel::harness
