// Addresses of the team service, built from a connection's base address by
// the one address rule of `settings::nimbra_api_url`.
//
// Threads: any; no network access.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "settings/team_service_url.h"

namespace quorvel::projects {

inline constexpr std::string_view kInvalidServiceUrl = settings::kInvalidTeamServiceUrl;
inline constexpr std::string_view kUnsafeServiceUrl = settings::kUnsafeTeamServiceUrl;
inline constexpr std::string_view kInvalidCorpusId = "Invalid zuf corpus ID.";

// "{base path}/v1/vaults/{corpus_id}/{path}".
Result<std::string> nimbra_vault_url(std::string_view base, std::string_view corpus_id,
                                     std::string_view path);
// "{base path}/v1/connect{suffix}", e.g. suffix "/device".
Result<std::string> nimbra_connect_url(std::string_view base, std::string_view suffix);

}  // namespace quorvel::projects
