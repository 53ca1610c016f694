// Which provider sign-ins a session depends on: the provider of its model
// and those of the seats of the workflows it uses (the enabled workflow
// whose root seat is that model, and every workflow it has a live run of).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"
#include "workflow/engine/workflows_in_force.h"

namespace quorvel::app {

// A provider as its sign-in is known: "google-antigravity" signs in as
// "google", "openai-codex" as "openai".
std::string sign_in_provider(std::string provider);

// The providers, each once, in the order found.
std::vector<std::string> providers_in_use(
    const std::optional<std::string>& model,
    const std::vector<workflow::engine::WorkflowRosterEntry>& roster,
    const std::vector<std::string>& active_workflows);

void add_sign_in_use_command(std::vector<command::Command>& commands);

}  // namespace quorvel::app
