/*
 * Turns a base address and a path into a full team-service address, leaving the base to the
 * settings rule and judging the corpus id here.
 */
#include "projects/team/team_service_urls.h"

#include <algorithm>

#include "settings/team_service_url.h"

namespace quorvel::projects {
namespace {

// A slash, dot or percent sign fails, so an id such as "a/b" cannot add a path segment to the
// vault address.
bool is_corpus_id(std::string_view id) {
  return !id.empty() && std::ranges::all_of(id, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
  });
}

}  // namespace

Result<std::string> nimbra_vault_url(std::string_view base, std::string_view corpus_id,
                                     std::string_view path) {
  // The base is judged first, so its sentence wins over the corpus id's.
  QV_TRY(settings::nimbra_api_url(base, ""));
  if (!is_corpus_id(corpus_id)) return fail(std::string(kInvalidCorpusId));
  std::string tail = "/v1/vaults/";
  tail.append(corpus_id).append("/").append(path);
  return settings::nimbra_api_url(base, tail);
}

Result<std::string> nimbra_connect_url(std::string_view base, std::string_view suffix) {
  return settings::nimbra_api_url(base, "/v1/connect" + std::string(suffix));
}

}  // namespace quorvel::projects
