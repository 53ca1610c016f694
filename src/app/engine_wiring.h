// What the workflow engine's commands take from the running application:
// the session side of stopping a workflow's executor (the session's
// admission lock, its send fence, its agent retired and stopped, its
// workflow ownership released) and, for the definition commands, the
// orchestration and skills directories, the model catalogue and which
// providers have a sign-in.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "login/provider_auth.h"
#include "settings/agent_providers.h"
#include "settings/providers.h"
#include "workflow/commands/definition_commands.h"
#include "workflow/commands/run_control_command.h"

namespace quorvel::app {

// The providers the agent can use: those the account sign-ins list as
// configured (an expired sign-in still counts) and the enabled custom
// providers with a key, the workspace gateway among them. None while no
// sign-in list has been read, since nothing then tells a missing sign-in
// from one not yet seen.
std::optional<std::set<std::string>> signed_in_providers(
    const std::optional<login::ProviderAuthList>& sign_ins, const settings::ProvidersMap& custom);
// The same from the stored sign-in list and the providers of
// "providers.json" with the workspace gateway. Blocks on files.
std::optional<std::set<std::string>> configured_provider_names();

// The application's model catalogue: the custom providers' and the
// workspaces' rows, then the agent's cached ones. Blocks on files.
std::vector<settings::Model> application_model_catalogue();

// Lets the workflow runs' changes reach the issue tasks. With no issue task
// area yet, a change is logged for its session and nothing else happens.
void install_issue_task_notifier();

// Fails with "This task is not running right now." before the session
// manager exists.
workflow::engine::ExecutorStopSource executor_stop_source();
workflow::engine::DefinitionSources definition_sources();

}  // namespace quorvel::app
