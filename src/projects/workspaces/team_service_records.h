// The records of a workspace's link to the team service, as "workspaces.json"
// and the interface's workspace list hold them: the live connection, the
// member's standing in its corpus, and the identity of a connection that
// has ended. The key the service issued is never part of them; it lives in
// the workspace's credentials under `connection_key_name`.
//
// Each record reads strictly (keys exact, unknown keys skipped and dropped,
// duplicates and missing required keys refused, with the position) and
// writes every key in its declared order, an absent value as null.
//
// Plain values; every function is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"

namespace quorvel::projects {

struct NimbraMemberRef {
  std::string name;
  std::string email;
  std::string role;
  friend bool operator==(const NimbraMemberRef&, const NimbraMemberRef&) = default;
};

constexpr auto json_schema(json::For<NimbraMemberRef>) {
  return json::record<NimbraMemberRef>("NimbraMemberRef",
                                       json::required("name", &NimbraMemberRef::name),
                                       json::required("email", &NimbraMemberRef::email),
                                       json::required("role", &NimbraMemberRef::role));
}

struct NimbraConnection {
  // Without a trailing "/".
  std::string base_url;
  std::string organization_id;
  std::string corpus_id;
  std::string workspace_name;
  std::string corpus_name;
  std::string management_url;
  // The member this machine is signed in as; a verified connection has none.
  std::optional<NimbraMemberRef> member{};
  friend bool operator==(const NimbraConnection&, const NimbraConnection&) = default;
};

constexpr auto json_schema(json::For<NimbraConnection>) {
  return json::record<NimbraConnection>(
      "NimbraConnection", json::required("baseUrl", &NimbraConnection::base_url),
      json::required("organizationId", &NimbraConnection::organization_id),
      json::required("corpusId", &NimbraConnection::corpus_id),
      json::required("workspaceName", &NimbraConnection::workspace_name),
      json::required("corpusName", &NimbraConnection::corpus_name),
      json::required("managementUrl", &NimbraConnection::management_url),
      json::optional("member", &NimbraConnection::member));
}

// Meaningful only while `corpus_id` names the live connection's corpus.
struct NimbraStanding {
  std::string corpus_id;
  std::optional<std::string> role;
  friend bool operator==(const NimbraStanding&, const NimbraStanding&) = default;
};

constexpr auto json_schema(json::For<NimbraStanding>) {
  return json::record<NimbraStanding>("NimbraStanding",
                                      json::required("corpusId", &NimbraStanding::corpus_id),
                                      json::optional("role", &NimbraStanding::role));
}

enum class NimbraEndReason { kKeyMissing, kRevoked, kLostAccess };

constexpr auto json_schema(json::For<NimbraEndReason>) {
  return json::string_enum<NimbraEndReason>("NimbraEndReason",
                                            {{NimbraEndReason::kKeyMissing, "keyMissing"},
                                             {NimbraEndReason::kRevoked, "revoked"},
                                             {NimbraEndReason::kLostAccess, "lostAccess"}});
}

// "keyMissing", "revoked", "lostAccess".
std::string_view end_reason_name(NimbraEndReason reason);

struct NimbraEnded {
  std::string base_url;
  std::string organization_id;
  std::string corpus_id;
  std::string workspace_name;
  std::string corpus_name;
  NimbraEndReason reason = NimbraEndReason::kRevoked;
  // Whole seconds since the Unix epoch; 0 for a clock before it.
  std::uint64_t at = 0;
  friend bool operator==(const NimbraEnded&, const NimbraEnded&) = default;
};

constexpr auto json_schema(json::For<NimbraEnded>) {
  return json::record<NimbraEnded>("NimbraEnded", json::required("baseUrl", &NimbraEnded::base_url),
                                   json::required("organizationId", &NimbraEnded::organization_id),
                                   json::required("corpusId", &NimbraEnded::corpus_id),
                                   json::required("workspaceName", &NimbraEnded::workspace_name),
                                   json::required("corpusName", &NimbraEnded::corpus_name),
                                   json::required("reason", &NimbraEnded::reason),
                                   json::required("at", &NimbraEnded::at));
}

// The identity of `connection`, ended now for `reason`.
NimbraEnded ended_connection(const NimbraConnection& connection, NimbraEndReason reason,
                             std::uint64_t at);

// Names of the workspace's team-service keys begin with this.
inline constexpr std::string_view kTeamServiceKeyPrefix = "nimbra@";

// "nimbra@{baseUrl}/{corpusId}": the credentials name of a connection's key,
// the same for the connection and for its ended record.
std::string connection_key_name(std::string_view base_url, std::string_view corpus_id);
std::string connection_key_name(const NimbraConnection& connection);
std::string connection_key_name(const NimbraEnded& ended);

}  // namespace quorvel::projects
