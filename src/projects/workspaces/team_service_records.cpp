/*
 * Turns a live connection into its ended record and derives the credentials name shared by both.
 */
#include "projects/workspaces/team_service_records.h"

namespace quorvel::projects {

// Reads the names from the JSON schema, so both spellings agree; a value outside the schema gives
// "revoked".
std::string_view end_reason_name(NimbraEndReason reason) {
  for (const auto& [value, name] : json::detail::kSchema<NimbraEndReason>.values) {
    if (value == reason) return name;
  }
  return "revoked";
}

// The member and management URL are not carried over.
NimbraEnded ended_connection(const NimbraConnection& connection, NimbraEndReason reason,
                             std::uint64_t at) {
  return {connection.base_url,
          connection.organization_id,
          connection.corpus_id,
          connection.workspace_name,
          connection.corpus_name,
          reason,
          at};
}

// Base "b" and corpus "c" give "nimbra@b/c"; a differently spelled base names a different key.
std::string connection_key_name(std::string_view base_url, std::string_view corpus_id) {
  std::string name(kTeamServiceKeyPrefix);
  name.append(base_url).append("/").append(corpus_id);
  return name;
}

std::string connection_key_name(const NimbraConnection& connection) {
  return connection_key_name(connection.base_url, connection.corpus_id);
}

std::string connection_key_name(const NimbraEnded& ended) {
  return connection_key_name(ended.base_url, ended.corpus_id);
}

}  // namespace quorvel::projects
