// The interface's model commands: `list_models` (the rows of the model
// pickers for a harness, a project or a workspace) and `refresh_models`
// (asks the catalogue and the sign-in list to refresh themselves in the
// background and emits "models_changed" at once).
//
// Called once, by the dispatch, while it builds its table; the sources are
// shared by every call of the commands.
#pragma once

#include <vector>

#include "platform/command/command.h"
#include "settings/model_lists.h"

namespace quorvel::settings {

void add_model_commands(std::vector<command::Command>& commands, ModelSources sources = {});

}  // namespace quorvel::settings
