// The interface's commands over "settings.json" and "providers.json": the
// analytics pair, the getters and setters of the general settings, the
// hidden providers, and the custom provider list with its save and remove.
// Getters read through the forgiving reader and never fail; setters change
// the file through `change_settings` / `change_providers` and reply with
// what they stored. API keys never appear in a reply. `get_keep_awake` is
// the application shell's, beside the power lock it describes.
//
// Called once, by the dispatch, while it builds its table.
#pragma once

#include <functional>
#include <vector>

#include "platform/command/command.h"

namespace quorvel::settings {

struct SettingsCommandHooks {
  // Run by `set_keep_awake` after its change succeeded (also when nothing had
  // to be written), with no settings lock held: brings the keep-awake power
  // lock in line with the stored value. Empty: nothing is run.
  std::function<void()> keep_awake_changed;
  // Run by `providers_save` and `providers_remove` after the file changed:
  // the agent's model catalogue depends on the custom providers and their
  // keys. Empty: nothing is run.
  std::function<void()> providers_changed;
};

void add_settings_commands(std::vector<command::Command>& commands,
                           SettingsCommandHooks hooks = {});

// "Choose a cap of at least {} tokens, or Off" with the smallest cap allowed.
inline constexpr std::uint64_t kMinimumContextWindowCap = 65536;

}  // namespace quorvel::settings
