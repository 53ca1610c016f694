// The member's standing in a workspace's connected corpus: asked of the
// team service on request, recorded into the workspace record, and, when
// the service refuses the key or reports the access gone, the end of the
// connection (`end_workspace_connection`) and an event to the interface.
//
// At most one refresh of a workspace talks to the service at a time; one
// that waited behind another uses what that one recorded.
//
// Threads: any; `refresh_workspace_standing` blocks on the network.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "projects/team/team_connection.h"
#include "projects/workspaces/workspace_registry.h"

namespace quorvel::projects {

inline constexpr std::string_view kSignedOut =
    "This computer was signed out of the workspace. An owner removed its access, or the key was "
    "revoked. Sign in again, or ask for a new invitation.";

// An unforced refresh within this time of the last answer uses the record.
inline constexpr std::chrono::minutes kRecentStanding{5};

struct StandingHooks {
  // Whether sessions or sandboxes of the workspace are running; unset: none are.
  std::function<bool(const std::string&)> workspace_in_use;
  // Sends the event "nimbra_connect" with this payload; unset: nothing is sent.
  std::function<void(const nlohmann::ordered_json&)> emit_nimbra_connect;
  // When a recorded standing is recent.
  std::shared_ptr<const Clock> clock = SystemClock::instance();
};

// The standing when it names the live connection's corpus, else none.
std::optional<NimbraStanding> current_standing(const Workspace& workspace);

// Records the "role" of a standing answer into a connected workspace; a
// standing of another corpus is replaced, never merged into.
void apply_standing_answer(Workspace& workspace, const nlohmann::ordered_json& answer);

// Whether the credentials hold a key for the live connection (false when
// they cannot be read).
bool workspace_has_service_key(const WorkspaceEnv& env, const Workspace& workspace);

// Asks the service, unless `force` is false and the service answered for
// this connection within `kRecentStanding`, and returns the standing as it
// then stands. Never fails; every failure leaves the records as they were.
std::optional<NimbraStanding> refresh_workspace_standing(const WorkspaceEnv& env,
                                                         const StandingHooks& hooks,
                                                         const std::string& workspace_id,
                                                         bool force);

// The "nimbra_connect" event "revoked" with the sentence for `reason`.
void notify_connection_ended(const StandingHooks& hooks, const std::string& workspace_id,
                             NimbraEndReason reason);

}  // namespace quorvel::projects
