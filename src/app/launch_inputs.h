// The one place where a launch's inputs are gathered: the settings as they
// are on disk, the custom providers with the gateway of the project's
// workspace, the session's model resolved against the custom providers and
// the agent's model catalogue, its thinking level and its fast tier. Every
// launch the application makes (a session's local agent, a cloud task's
// agent, a title run) takes its record from here.
//
// Threads: reads files (call from a worker).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "harness/launch_inputs.h"
#include "settings/app_settings.h"
#include "settings/model_lists.h"
#include "store/session_index.h"

namespace quorvel::app {

// The workspaces' model sources with the agent's catalogue as its cache
// holds it: what a session's model is resolved against.
settings::ModelSources session_model_sources();

// The catalogue's (or a custom provider's) row of a "provider/model"
// reference, else the row the bare reference names; none for "".
std::optional<settings::Model> session_model(std::string_view reference);

// The inputs of a launch for `project`, with the settings and providers only.
harness::LaunchInputs project_launch_inputs(const settings::AppSettings& settings,
                                            const std::string& project);

// The inputs of the session's agent: its row's model, effort and fast flag.
harness::LaunchInputs session_launch_inputs(const settings::AppSettings& settings,
                                            const store::SessionIndexItem& row);

}  // namespace quorvel::app
