// A short-lived `pi` in RPC mode without a session, for the questions only a
// running `pi` can answer (its slash commands in a folder, the models its
// providers serve). The caller starts it, sends a few commands through its
// request client, and stops it. The probe keeps no events and answers no
// extension request; what it writes to standard error is discarded. A
// provider list handed over goes through a private file, like a session's.
//
// Threads: `start_probe_pi` and `stop_probe_pi` block (call from a worker).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "harness/child_environment.h"
#include "harness/local_agent.h"
#include "harness/window_cap.h"
#include "platform/runtime/runtime.h"

namespace quorvel::harness {

struct ProbeRequest {
  // What is asked, for the start failure: "commands" or "models".
  std::string what;
  std::optional<std::filesystem::path> extension;
  // The provider list (JSON text) for the extension; only with an extension.
  std::optional<std::string> providers;
  std::optional<std::filesystem::path> working_dir;
  // The window cap to apply to pi's model files first, as a session's
  // launch does; none leaves them alone.
  std::optional<WindowCapInputs> window = std::nullopt;
};

Result<std::shared_ptr<LocalAgent>> start_probe_pi(runtime::Runtime& runtime,
                                                   const std::filesystem::path& app_dir,
                                                   const ExecutableLocations& found,
                                                   const ProbeRequest& request,
                                                   ExecutorRegistry* registry = nullptr);

// Never fails; a failed stop is logged as "pi probe cleanup: {}".
void stop_probe_pi(LocalAgent& probe);

}  // namespace quorvel::harness
