// Signing a workspace out of the team service, and the list of how every
// workspace stands with it (connected, signed out and why, which other
// workspaces share its corpus, the sign-in waiting for it). The list only
// reads: nothing is sent to the service.
//
// Threads: any; the calls block on the file system (and sign-out on the network).
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"
#include "team/team_context.h"

namespace quorvel::team {

// {"registry": the workspaces as the interface reads them, "key": "revoked",
// "noKey", "inUse" or "unreached"}.
Result<nlohmann::ordered_json> sign_workspace_out(const TeamContext& context,
                                                  std::string_view workspace_id);

// The rows of zuf_connections, one per workspace that is not archived.
Result<nlohmann::ordered_json> workspace_connections(const TeamContext& context);

}  // namespace quorvel::team
