// The cloud sandbox client as the application installs it: the sandbox
// store's cloud services (status, stop, delete, a task's client) and the
// harness's client that opens a session's cloud task for its agent, both
// over the service whose address the settings give, read afresh at every
// call. The agent link's local end comes from the connector installed
// here, the agent link program unless a test puts its own; without one, a
// launch ends after its task started with the sentence `kNoAgentLink`.
//
// Threads: `install_cloud_wiring` once, on the main thread, before the
// event loop starts; the connector may be replaced at any time.
#pragma once

#include "platform/shell/shell.h"
#include "sandbox/cloudflare/task_launch.h"

namespace quorvel::app {

inline constexpr std::string_view kNoAgentLink =
    "The cloud task started, but this build has no agent link to reach its agent.";

void install_cloud_wiring(shell::App& app);

void install_agent_link_connector(sandbox::AgentLinkConnector connector);
// The application's connector: the agent link program (connect_agent_link).
Result<process::Command> connect_link_program(const sandbox::AgentLinkRequest& link);

// What a launch uses: the application's events, the settings' service, the
// home of the workflows in force and the installed link connector.
sandbox::CloudLaunchServices cloud_launch_services(shell::App& app);

}  // namespace quorvel::app
