// The "nimbra_connect" event, whether a workspace is in use, and what a
// refused team-service request does to the workspace's connection: the
// signed-out and the access-lost sentences end the connection on this computer
// (unless a newer key or connection replaced it meanwhile) and tell the
// interface; every other sentence changes nothing. The request's own answer
// is never changed.
//
// Threads: any; the calls block on the file system and the network.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "projects/workspaces/team_service_records.h"
#include "projects/workspaces/workspace_registry.h"
#include "team/team_context.h"

namespace quorvel::team {

// {"workspaceId", "event", "message": null, "otherWorkspaceId": null, "target": null}.
nlohmann::ordered_json new_nimbra_connect_event(std::string_view workspace_id,
                                                std::string_view event);
void emit_nimbra_connect(const TeamContext& context, const nlohmann::ordered_json& payload);

// Whether a session of the workspace still runs: its agent has work, or it
// runs in a sandbox that was not stopped or retired. Every doubt (an
// unreadable index, a sandbox record that cannot be read) answers true.
bool any_session_running(const TeamContext& context, std::string_view workspace_id);

// Asks the service how this computer stands in every connected workspace (once,
// at launch): a key refused while the application was closed ends its
// connection here and tells the page.
void refresh_standings_at_launch(const TeamContext& context);

// The refusal that ended the connection, or none.
std::optional<projects::NimbraEndReason> end_refused_connection(
    const TeamContext& context, std::string_view workspace_id,
    const projects::NimbraConnection& connection, std::string_view key, std::string_view sentence,
    bool in_use);

// Ends the connection for a refusal sentence and sends "revoked"; returns
// the outcome unchanged.
template <typename T>
Result<T> settle_refused_connection(const TeamContext& context, Result<T> outcome,
                                    std::string_view workspace_id,
                                    const projects::NimbraConnection& connection,
                                    std::string_view key);

// The untemplated part of `settle_refused_connection`.
void settle_refusal_sentence(const TeamContext& context, std::string_view sentence,
                             std::string_view workspace_id,
                             const projects::NimbraConnection& connection, std::string_view key);

template <typename T>
Result<T> settle_refused_connection(const TeamContext& context, Result<T> outcome,
                                    std::string_view workspace_id,
                                    const projects::NimbraConnection& connection,
                                    std::string_view key) {
  if (!outcome)
    settle_refusal_sentence(context, outcome.error().text(), workspace_id, connection, key);
  return outcome;
}

}  // namespace quorvel::team
