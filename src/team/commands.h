// The interface's team-service commands: the device sign-in and its page,
// the team and its devices, the hosted index, signing out, the connection
// list and corpus calls; and the corpus service of the agent's tool.
//
// Threads: the registration runs once, while the dispatch builds its table.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/command/command.h"
#include "team/team_context.h"

namespace quorvel::harness {
class PiConnection;
}

namespace quorvel::team {

// `context_for` gives the context of a call through `app`.
void add_team_commands(
    std::vector<command::Command>& commands,
    std::function<TeamContext(shell::App*)> context_for = [](shell::App* app) {
      return application_team_context(app);
    });

// What the agent's event loop calls for each corpus request of a session:
// answers it on a task of its own.
std::function<void(nlohmann::ordered_json, std::string, std::shared_ptr<harness::PiConnection>)>
workspace_corpus_service(shell::App& app, std::string session_id);

}  // namespace quorvel::team
