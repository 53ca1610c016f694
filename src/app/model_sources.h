// The workspaces as the model lists see them: the settings area's
// `ModelSources` filled from the workspace registry, its credentials files
// and the team service's address rule, so that a workspace connected to the
// team service lists its gateway model. Each call sees the files as they are
// on disk.
// Call the sources from worker threads (they read files).
#pragma once

#include "projects/workspaces/workspace_registry.h"
#include "settings/model_lists.h"

namespace quorvel::app {

settings::ModelSources model_sources_from_workspaces(
    projects::WorkspaceEnv env = projects::default_workspace_env());

// Gives the process's model catalogue the custom providers with the first
// connected workspace's gateway merged in, so that its probe lists the
// gateway's models too. Once, before anything asks for the catalogue.
void install_model_catalogue_wiring();

}  // namespace quorvel::app
