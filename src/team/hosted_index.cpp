/*
 * Reads and refreshes a workspace's repository index at the service, turning each answer into a
 * record or one sentence of refusal. A command loads the stored connection with its key, sends its
 * request, then hands the outcome and that same pair to settle_refused_connection. Address
 * building and response parsing thus fail through the same path as a refusal. A refresh ends by
 * reading the repository list again, so it and the plain listing share fetch_repositories.
 */
#include "team/hosted_index.h"

#include <fmt/format.h>

#include "base/json_codec.h"
#include "base/text.h"
#include "projects/team/team_service_http.h"
#include "projects/team/team_service_urls.h"
#include "projects/team/team_standing.h"
#include "team/connection_events.h"

namespace quorvel::team {
namespace {

using Json = nlohmann::ordered_json;
// Shared by the repository list and the index status, and applied twice: on the request before it
// is sent and on the body when it is read.
constexpr std::size_t kListingBodyLimit = 1'048'576;
// Covers the body of a refused refresh only; the body of an accepted one is not read here.
constexpr std::size_t kRefreshErrorBodyLimit = 65'536;

// Folds a failed read into JSON null, so callers can go on to judge the status and need no second
// error path.
Json body_or_null(const http::Response& response, std::size_t limit) {
  auto read = projects::read_body_limited(response, limit);
  return read ? std::move(*read) : Json();
}

// A body too long to read, or cut off, reads as no body while the status
// still decides, so a refusal with such a body still ends the connection.
Result<http::Response> send_keeping_status(http::Request request, std::size_t limit) {
  request.body_limit = limit;
  return projects::send_team_request(std::move(request));
}

// A missing service feature is a successful answer here. The flag keeps it apart from a real
// listing that happens to hold no repositories.
NimbraRepositories unavailable_repositories() {
  NimbraRepositories record;
  record.unavailable = true;
  return record;
}

// The ranges are spelled out in ASCII, so the locale has no say and bytes of non-ASCII letters are
// refused. "." and ".." consist of allowed characters and need their own test.
bool name_part_ok(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

}  // namespace

Result<ConnectionAndKey> connection_and_key(const TeamContext& context,
                                            std::string_view workspace_id) {
  return stored_connection_and_key(context, workspace_id, kSignInToSeeRepositories);
}

// The order decides who speaks. For 401 and 404 the service's text does not take the general path;
// for other statuses it wins over the built-in sentences when not blank. A 429 with the message
// "Wait" gives "Wait", a 429 with a null body gives the built-in sentence, and a 500 with a null
// body ends in "(500)."
std::string index_error_message(long status, const Json& body) {
  if (status == 401) return std::string(projects::kSignedOut);
  if (status == 404) return projects::access_lost_message(body, kNoHostedIndex);
  if (auto message = trimmed_error_body_message(body); message && !message->empty())
    return *message;
  if (status == 409) return "A refresh is already running for this workspace.";
  if (status == 429) return "The index was refreshed a moment ago. Try again shortly.";
  return fmt::format("zuf refused the request ({}).", status);
}

Result<NimbraRepositories> fetch_repositories(const projects::NimbraConnection& connection,
                                              std::string_view key) {
  auto url =
      QV_TRY(projects::nimbra_vault_url(connection.base_url, connection.corpus_id, "repositories"));
  http::Request request = keyed_request("GET", std::move(url), key);
  // An answer too long to read is read as no body, which is no listing.
  auto response = QV_TRY(send_keeping_status(request, kListingBodyLimit));
  const Json body = body_or_null(response, kListingBodyLimit);
  if (response.status == 404) {
    const auto message = trimmed_error_body_message(body);
    // A 404 has two meanings. Without a message, or with exactly "Not found.", the index is
    // treated as not offered; with other text it falls through to the refusal below.
    if (!message || message->empty() || *message == "Not found.") return unavailable_repositories();
  }
  if (response.status >= 200 && response.status <= 299) {
    // json::read takes text, so the parsed body is written out again first.
    auto record = json::read<NimbraRepositories>(body.dump());
    if (!record)
      return fail(fmt::format("zuf returned repositories this build cannot read: {}",
                              record.error().text()));
    return record;
  }
  return fail(index_error_message(response.status, body));
}

// The 200 bytes include the slash. The split is at the first slash, so "a/b/c" leaves "b/c" as the
// second part, and name_part_ok refuses it for its slash.
bool valid_repository_name(std::string_view name) {
  if (name.size() > 200) return false;
  const auto slash = name.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view owner = name.substr(0, slash);
  const std::string_view repository = name.substr(slash + 1);
  // The owner check must come before front(), which is undefined on an empty view such as the
  // owner of "/b".
  return name_part_ok(owner) && name_part_ok(repository) && owner.front() != '-';
}

Result<NimbraRepositories> list_index_repositories(const TeamContext& context,
                                                   std::string_view workspace_id) {
  auto [connection, key] = QV_TRY(connection_and_key(context, workspace_id));
  return settle_refused_connection(context, fetch_repositories(connection, key), workspace_id,
                                   connection, key);
}

Result<NimbraRepositories> refresh_index(const TeamContext& context, std::string_view workspace_id,
                                         const std::optional<std::string>& repository) {
  auto [connection, key] = QV_TRY(connection_and_key(context, workspace_id));
  // QV_TRY and the returns inside the lambda leave only the lambda, so every outcome from here on
  // still reaches settle_refused_connection.
  auto outcome = [&]() -> Result<NimbraRepositories> {
    if (repository && !valid_repository_name(*repository))
      return fail(std::string(kNameRepository));
    auto url = QV_TRY(
        projects::nimbra_vault_url(connection.base_url, connection.corpus_id, "corpus/refresh"));
    http::Request request = keyed_request("POST", std::move(url), key);
    request.headers.emplace_back("Content-Type", "application/json");
    // The key is present either way: a missing repository is sent as an explicit null.
    request.body = Json{{"repository", repository ? Json(*repository) : Json()}}.dump();
    auto response = QV_TRY(projects::send_team_request(request));
    if (response.status < 200 || response.status > 299)
      return fail(
          index_error_message(response.status, body_or_null(response, kRefreshErrorBodyLimit)));
    // If this read fails, the command fails too, although the service has already accepted the
    // refresh.
    return fetch_repositories(connection, key);
  }();
  return settle_refused_connection(context, std::move(outcome), workspace_id, connection, key);
}

Result<NimbraIndexStatus> index_status(const TeamContext& context, std::string_view workspace_id) {
  auto [connection, key] = QV_TRY(connection_and_key(context, workspace_id));
  auto outcome = [&]() -> Result<NimbraIndexStatus> {
    auto url = QV_TRY(
        projects::nimbra_vault_url(connection.base_url, connection.corpus_id, "corpus/query"));
    http::Request request = keyed_request("POST", std::move(url), key);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = Json{{"organizationId", connection.organization_id},
                        {"operation", "corpus_status"},
                        {"arguments", Json::object()}}
                       .dump();
    // An answer too long to read counts as no index, like any unreadable body.
    auto response = QV_TRY(send_keeping_status(request, kListingBodyLimit));
    const Json body = body_or_null(response, kListingBodyLimit);
    if (response.status == 404) {
      const auto message = trimmed_error_body_message(body);
      if (!message || message->empty() || *message == "Not found.") return NimbraIndexStatus{};
    }
    if (response.status < 200 || response.status > 299)
      return fail(index_error_message(response.status, body));
    const auto indexed = body.is_object() ? body.find("indexed") : body.end();
    // Only a JSON true counts as indexed: a missing field, false or the string "true" gives the
    // default status, and the other fields are ignored. The object test comes first so that the
    // iterator is not dereferenced at its end.
    if (!body.is_object() || indexed == body.end() || !indexed->is_boolean() ||
        !indexed->get<bool>())
      return NimbraIndexStatus{};
    // From here the service has said an index exists, so a record that does not fit is a failure
    // and not "no index".
    auto status = json::read<NimbraIndexStatus>(body.dump());
    if (!status)
      return fail(fmt::format("zuf returned an index status this build cannot read: {}",
                              status.error().text()));
    return status;
  }();
  return settle_refused_connection(context, std::move(outcome), workspace_id, connection, key);
}

}  // namespace quorvel::team
