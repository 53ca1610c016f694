/*
 * Builds the command and options for a `pi` child that speaks RPC over its pipes and keeps no
 * session, and starts it as a LocalAgent. The caller ends it with stop_probe_pi.
 */
#include "harness/probe.h"

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/log.h"
#include "harness/launch_arguments.h"
#include "harness/launch_folders.h"
#include "harness/log_targets.h"

namespace quorvel::harness {

Result<std::shared_ptr<LocalAgent>> start_probe_pi(runtime::Runtime& runtime,
                                                   const std::filesystem::path& app_dir,
                                                   const ExecutableLocations& found,
                                                   const ProbeRequest& request,
                                                   ExecutorRegistry* registry) {
  auto command =
      QV_TRY(prepare_pi_child_env(app_dir, found, process::Environment::inherit(), request.window));
  command.args({"--mode", "rpc", "--no-session"});
  command.standard_input(process::Stdio::pipe)
      .standard_output(process::Stdio::pipe)
      .standard_error(process::Stdio::null);
  // The environment is built from this process's own, so a value set there could otherwise reach
  // the child.
  command.environment().remove("QUORVEL_PROVIDERS");
  LocalAgentOptions options;
  if (request.extension) {
    command.arg("--extension").arg(request.extension->string());
    // Providers are used only together with an extension; without one they are ignored.
    if (request.providers) {
      auto folder = QV_TRY(new_launch_folder(app_dir, "probe"));
      options.launch_dir = folder;
      auto file = folder / "providers.json";
      if (auto written = write_all_and_sync(file, *request.providers); !written) {
        // No agent exists yet to own the folder, so it is removed here. A failed removal is
        // ignored and the write's error is the one reported.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return fail(
            Error::with_cause(fmt::format("couldn't write {}", file.string()), written.error()));
      }
      command.env(std::string(kProvidersFileVariable), file.string());
    }
  }
  if (request.working_dir) command.current_dir(*request.working_dir);
  options.session_id = "probe";
  options.command = std::move(command);
  options.registry = registry;
  // `what` ends the sentence: "models" gives "couldn't start pi to ask for its models".
  options.start_failure = fmt::format("couldn't start pi to ask for its {}", request.what);
  // Lines that are not answers are of no interest to a probe.
  options.record_failure = [](std::string_view, std::string_view, std::string_view) {};
  options.trace = false;
  return LocalAgent::start(runtime, std::move(options));
}

// A failed stop is only logged; the caller gets no sign of it.
void stop_probe_pi(LocalAgent& probe) {
  if (auto stopped = probe.stop(); !stopped) {
    log::warn(kProbeLogTarget, "pi probe cleanup: {}", stopped.error().chain());
  }
}

}  // namespace quorvel::harness
