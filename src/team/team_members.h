// A connected workspace's team at the service: its records as the service
// sends them and as the interface receives them, the request that reads
// them, the revocation of one device, and keeping who signed in on this computer
// in the workspace's connection (and naming the Personal workspace after
// that person while it still carries its default name).
//
// Nothing is cached: every call asks the service again.
//
// Threads: any; the requests block on the network.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "platform/http/http_client.h"
#include "projects/workspaces/team_service_records.h"
#include "team/team_context.h"

namespace quorvel::team {

inline constexpr std::string_view kSignInToSeeTeam = "Sign in to zuf to see this workspace's team.";
inline constexpr std::string_view kNoKeyOnFile =
    "This computer has no zuf key on file. Sign in to zuf again.";
inline constexpr std::string_view kNoTeamManagement =
    "zuf does not offer team management from quorvel yet. Open team settings in pelgra.";
inline constexpr std::string_view kInvalidIdentifier = "Invalid identifier.";

struct NimbraDevice {
  std::string id;
  std::string label;
  std::optional<std::string> client;
  // Milliseconds since the Unix epoch; none when it was never used.
  std::optional<std::uint64_t> last_used_at;
  bool current = false;
  friend bool operator==(const NimbraDevice&, const NimbraDevice&) = default;
};

constexpr auto json_schema(json::For<NimbraDevice>) {
  return json::record<NimbraDevice>("NimbraDevice", json::required("id", &NimbraDevice::id),
                                    json::required("label", &NimbraDevice::label),
                                    json::optional("client", &NimbraDevice::client),
                                    json::optional("lastUsedAt", &NimbraDevice::last_used_at),
                                    json::defaulted("current", &NimbraDevice::current))
      .trailing_optional_may_be_left_off();
}

struct NimbraMember {
  std::string id;
  std::string user_id;
  std::string role;
  std::string name;
  std::string email;
  std::vector<NimbraDevice> devices;
  friend bool operator==(const NimbraMember&, const NimbraMember&) = default;
};

constexpr auto json_schema(json::For<NimbraMember>) {
  return json::record<NimbraMember>(
      "NimbraMember", json::required("id", &NimbraMember::id),
      json::required("userId", &NimbraMember::user_id), json::required("role", &NimbraMember::role),
      json::required("name", &NimbraMember::name), json::required("email", &NimbraMember::email),
      json::defaulted("devices", &NimbraMember::devices));
}

struct NimbraInvitation {
  std::string id;
  std::string email;
  std::string role;
  std::uint64_t expires_at = 0;
  friend bool operator==(const NimbraInvitation&, const NimbraInvitation&) = default;
};

constexpr auto json_schema(json::For<NimbraInvitation>) {
  return json::record<NimbraInvitation>("NimbraInvitation",
                                        json::required("id", &NimbraInvitation::id),
                                        json::required("email", &NimbraInvitation::email),
                                        json::required("role", &NimbraInvitation::role),
                                        json::required("expiresAt", &NimbraInvitation::expires_at));
}

struct NimbraTeam {
  std::string organization_id;
  std::string role;
  // The signed-in member's userId, as the service decided it.
  std::string you;
  bool can_manage = false;
  std::vector<NimbraMember> members;
  std::vector<NimbraInvitation> invitations;
  friend bool operator==(const NimbraTeam&, const NimbraTeam&) = default;
};

constexpr auto json_schema(json::For<NimbraTeam>) {
  return json::record<NimbraTeam>(
      "NimbraTeam", json::required("organizationId", &NimbraTeam::organization_id),
      json::required("role", &NimbraTeam::role), json::required("you", &NimbraTeam::you),
      json::required("canManage", &NimbraTeam::can_manage),
      json::required("members", &NimbraTeam::members),
      json::defaulted("invitations", &NimbraTeam::invitations));
}

// The workspace's live connection and the key stored for it.
using ConnectionAndKey = std::pair<projects::NimbraConnection, std::string>;
// `missing_connection` is the sentence for a workspace without a connection.
Result<ConnectionAndKey> stored_connection_and_key(const TeamContext& context,
                                                   std::string_view workspace_id,
                                                   std::string_view missing_connection);
Result<ConnectionAndKey> team_connection_and_key(const TeamContext& context,
                                                 std::string_view workspace_id);

// "{base path}/v1/organizations/{organization}[/{suffix}]".
Result<std::string> nimbra_organization_url(std::string_view base_url,
                                            std::string_view organization_id,
                                            std::optional<std::string_view> suffix);

// "Authorization: Bearer {key}" on a request of `method` to `url`.
http::Request keyed_request(std::string method, std::string url, std::string_view key);

// The "message" of an error answer's "error" object, as sent; none when
// the body has no such string.
std::optional<std::string> error_body_message(const nlohmann::ordered_json& body);
// The same, trimmed of white space.
std::optional<std::string> trimmed_error_body_message(const nlohmann::ordered_json& body);

Result<NimbraTeam> fetch_team(const projects::NimbraConnection& connection, std::string_view key);
std::string team_refusal_message(long status, const http::Response& response);

// Records the signed-in member into the connection of `corpus_id` and names
// "personal" after them; never fails, its failures are logged.
void keep_signed_in_member(const TeamContext& context, std::string_view workspace_id,
                           std::string_view corpus_id, const NimbraTeam& team);

// The commands' bodies.
Result<NimbraTeam> read_workspace_team(const TeamContext& context, std::string_view workspace_id);
Result<NimbraTeam> revoke_team_device(const TeamContext& context, std::string_view workspace_id,
                                      std::string_view device_id);

// After a sign-in: the team read once and the member kept; failures are dropped.
void refresh_team_after_sign_in(const TeamContext& context, std::string_view workspace_id);

}  // namespace quorvel::team
