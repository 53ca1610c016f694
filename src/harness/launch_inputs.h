// What a launch of `pi` takes from the settings, the project's workspace and
// the agent's model catalogue, in one record that every launch reads: a
// session's local agent, a cloud task's agent, a sign-in run and a title run.
// `settings_launch_inputs` fills the part that comes from the settings alone;
// the application fills the rest (the workspace's gateway, the session's
// model resolved against the catalogue, its fast tier) in one place over it
// (app/launch_inputs.h), so that no launch gathers its inputs on a road of
// its own.
//
// Threads: the record is a plain value; `pi_child_command` blocks on the file
// system (call from a worker).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/process/command.h"
#include "platform/process/environment.h"
#include "settings/app_settings.h"
#include "settings/providers.h"

namespace quorvel::harness {

// The model a session asks for: "provider/model", its provider and the
// model id `pi` knows.
struct ModelChoice {
  std::string id;
  std::string provider;
  std::string arg;
  std::string name;
};

struct LaunchInputs {
  // `window_cap_in_effect` of the settings: caps the provider definitions
  // and `pi`'s model files.
  std::optional<std::uint64_t> window_cap;
  // The `freshContextWindows` setting (unset counts as on).
  bool fresh_windows = true;
  // The `delegation` setting's word; "onRequest" when unset.
  std::string delegation = "onRequest";
  // The intake settings' `routeModel`, when both are set.
  std::optional<std::string> route_model;
  // The custom providers with the gateway of the project's workspace merged
  // in (`load_default_models` of the project).
  settings::ProvidersMap providers;
  // The session's model, resolved against the custom providers and the
  // agent's catalogue; none lets `pi` choose.
  std::optional<ModelChoice> model;
  std::optional<std::string> thinking;
  // The session's fast flag, and the JSON text of the model's fast tier when
  // fast is on, the model has a tier and its provider has not refused it.
  bool fast = false;
  std::optional<std::string> fast_tier;
};

// `contextWindowCap` when it is 65,536 or more and fresh windows are not off.
std::optional<std::uint64_t> window_cap_in_effect(const settings::AppSettings& settings);

// The inputs the settings give: window cap, fresh windows, delegation, route
// model, and the custom providers of "providers.json".
LaunchInputs settings_launch_inputs(const settings::AppSettings& settings);

// The child command of a one-off run (sign-in, title), with `pi`'s model
// files capped by the inputs' window cap as a session's launch caps them.
Result<process::Command> pi_child_command(
    const std::filesystem::path& app_dir, const LaunchInputs& inputs,
    process::Environment base = process::Environment::inherit());
// The same from the settings as they are on disk.
Result<process::Command> pi_child_command(const std::filesystem::path& app_dir);

}  // namespace quorvel::harness
