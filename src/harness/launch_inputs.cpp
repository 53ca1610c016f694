/*
 * Turns the app settings into launch inputs and builds the child command of a one-off `pi` run
 * from them. The cap rule is applied once, when the inputs are made; the command builder then
 * passes on the cap it was handed. The form without inputs reads the settings from disk and takes
 * the same path.
 */
#include "harness/launch_inputs.h"

#include "harness/child_environment.h"
#include "harness/model_catalogue.h"
#include "harness/window_cap.h"
#include "settings/agent_providers.h"
#include "settings/commands.h"

namespace quorvel::harness {

std::optional<std::uint64_t> window_cap_in_effect(const settings::AppSettings& settings) {
  // An unset value does not compare equal to false, so it counts as on, as `value_or(true)` does
  // below.
  if (settings.fresh_context_windows == false) return std::nullopt;
  // A cap under the minimum is dropped, not raised to it.
  if (!settings.context_window_cap ||
      *settings.context_window_cap < settings::kMinimumContextWindowCap)
    return std::nullopt;
  return settings.context_window_cap;
}

LaunchInputs settings_launch_inputs(const settings::AppSettings& settings) {
  LaunchInputs inputs;
  inputs.window_cap = window_cap_in_effect(settings);
  inputs.fresh_windows = settings.fresh_context_windows.value_or(true);
  inputs.delegation = std::string(
      settings::delegation_word(settings.delegation.value_or(settings::Delegation::kOnRequest)));
  if (settings.intake && settings.intake->route_model)
    inputs.route_model = *settings.intake->route_model;
  inputs.providers = settings::read_providers();
  return inputs;
}

Result<process::Command> pi_child_command(const std::filesystem::path& app_dir,
                                          const LaunchInputs& inputs, process::Environment base) {
  // The callback owns a copy of the providers, so it does not depend on `inputs` staying alive.
  WindowCapInputs window{inputs.window_cap, [providers = inputs.providers] {
                           return known_context_windows(process_model_catalogue()->cached(),
                                                        providers);
                         }};
  return prepare_pi_child_env(app_dir, ExecutableLocations::of_process(), std::move(base), window);
}

Result<process::Command> pi_child_command(const std::filesystem::path& app_dir) {
  return pi_child_command(app_dir, settings_launch_inputs(settings::read_app_settings()));
}

}  // namespace quorvel::harness
