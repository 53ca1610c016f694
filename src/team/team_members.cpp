/*
 * Reads a workspace's team from the service, revokes devices, and writes who signed in back to the
 * local registry. Requests use a connection and key loaded beforehand, without holding the
 * registry lock. Each local write then takes the lock, loads the registry afresh and checks that
 * its target still fits before saving. The two commands pass refusals to
 * settle_refused_connection; the read after a sign-in does not.
 */
#include "team/team_members.h"

#include <mutex>

#include "base/json_codec.h"
#include "base/log.h"
#include "base/text.h"
#include "projects/team/team_service_http.h"
#include "projects/team/team_service_urls.h"
#include "projects/team/team_standing.h"
#include "projects/workspaces/workspace_commands.h"
#include "projects/workspaces/workspace_lookups.h"
#include "projects/workspaces/workspace_storage.h"
#include "team/connection_events.h"

namespace quorvel::team {
namespace {

using Json = nlohmann::ordered_json;
// Bounds a successful team answer; refusals are read under projects::kErrorBodyLimit.
constexpr std::size_t kTeamBodyLimit = 524'288;

// The first piece of `name` between Unicode white space.
std::string first_word(std::string_view name) {
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < name.size()) {
    char32_t c = 0;
    const std::size_t length = text::decode(name, pos, c);
    const bool space = text::is_whitespace(c);
    if (start == std::string_view::npos && !space) start = pos;
    if (start != std::string_view::npos && space)
      return std::string(name.substr(start, pos - start));
    // A decoded length of zero still moves on one byte, so the loop comes to an end.
    pos += length == 0 ? 1 : length;
  }
  return start == std::string_view::npos ? std::string() : std::string(name.substr(start));
}

// Expects the caller to hold the registry lock since before its load; otherwise a change saved in
// between would be overwritten.
Result<void> save_registry(const TeamContext& context,
                           const projects::WorkspaceRegistry& registry) {
  auto path = QV_TRY(projects::workspaces_json_path(context.env));
  return projects::save_workspace_registry(path, registry);
}

Result<void> keep_member(const TeamContext& context, std::string_view workspace_id,
                         std::string_view corpus_id, const projects::NimbraMemberRef& member) {
  std::lock_guard hold(projects::workspace_registry_lock());
  auto registry = QV_TRY(projects::load_workspace_registry(context.env));
  projects::Workspace* workspace = projects::find_in(registry, workspace_id);
  // The workspace may have been removed, disconnected or connected elsewhere while the request
  // ran. Comparing the corpus keeps the member out of a newer connection, and there is then
  // nothing to do, which is no failure.
  if (!workspace || !workspace->nimbra || workspace->nimbra->corpus_id != corpus_id) return ok();
  // The team is read often and the member seldom changes, so an equal value skips the write to
  // disk.
  if (workspace->nimbra->member == member) return ok();
  workspace->nimbra->member = member;
  return save_registry(context, registry);
}

// Works at most until the first rename: afterwards the name is no longer the default and the check
// below leaves it alone. Names that cannot be used leave the default in place and count as
// success.
Result<void> name_personal(const TeamContext& context, std::string_view member_name) {
  std::lock_guard hold(projects::workspace_registry_lock());
  auto registry = QV_TRY(projects::load_workspace_registry(context.env));
  projects::Workspace* personal = projects::find_in(registry, projects::kPersonalWorkspaceId);
  if (!personal || personal->name != projects::kPersonalWorkspaceName) return ok();
  const std::string word = first_word(member_name);
  if (word.empty()) return ok();
  auto valid = projects::validate_workspace_name(word);
  if (!valid) return ok();
  // Names are compared in lower case, so "Ann" is not taken when another workspace is called
  // "ann". Personal itself is left out of the comparison.
  const std::string lowered = projects::lowercase_name(*valid);
  for (const auto& other : registry.workspaces) {
    if (other.id != projects::kPersonalWorkspaceId &&
        projects::lowercase_name(other.name) == lowered)
      return ok();
  }
  personal->name = *valid;
  // A rename raises the revision; recording the member in keep_member does not.
  personal->revision += 1;
  return save_registry(context, registry);
}

}  // namespace

// Finds "x" in {"error":{"message":"x"}}, but nothing in {"error":"x"}. Each level is checked for
// type before the next lookup, so null and arrays are fine as input.
std::optional<std::string> error_body_message(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return std::nullopt;
  auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  return message->get<std::string>();
}

// A blank message gives an empty string and not none, so callers that want usable text must test
// for both.
std::optional<std::string> trimmed_error_body_message(const Json& body) {
  auto message = error_body_message(body);
  if (!message) return std::nullopt;
  return std::string(text::trim(*message));
}

Result<ConnectionAndKey> stored_connection_and_key(const TeamContext& context,
                                                   std::string_view workspace_id,
                                                   std::string_view missing_connection) {
  const auto workspace = QV_TRY(projects::find_workspace(context.env, workspace_id));
  if (!workspace.nimbra) return fail(std::string(missing_connection));
  // A failing key store and an absent key are different: the first passes its own error on, the
  // second asks for a new sign-in.
  auto key = QV_TRY(projects::workspace_credentials(
      context.env, workspace_id, projects::connection_key_name(*workspace.nimbra)));
  if (!key) return fail(std::string(kNoKeyOnFile));
  // A copy of the state at this moment. Callers give the same pair to settle_refused_connection,
  // so that a refusal is judged by what was really sent.
  return ConnectionAndKey{*workspace.nimbra, std::move(*key)};
}

Result<ConnectionAndKey> team_connection_and_key(const TeamContext& context,
                                                 std::string_view workspace_id) {
  return stored_connection_and_key(context, workspace_id, kSignInToSeeTeam);
}

Result<std::string> nimbra_organization_url(std::string_view base_url,
                                            std::string_view organization_id,
                                            std::optional<std::string_view> suffix) {
  // The vault builder checks the base and the identifier; its prefix is the base path.
  const std::string vault = QV_TRY(projects::nimbra_vault_url(base_url, organization_id, ""));
  const std::string tail = fmt::format("/v1/vaults/{}/", organization_id);
  std::string prefix = vault;
  // Cuts the vault part off the end: from "B/v1/vaults/o1/" it leaves "B", and the suffix
  // "members" then gives "B/v1/organizations/o1/members". The tail must match the form
  // nimbra_vault_url builds, or the vault path stays in the address.
  while (prefix.size() >= tail.size() && prefix.ends_with(tail))
    prefix.resize(prefix.size() - tail.size());
  std::string url = fmt::format("{}/v1/organizations/{}", prefix, organization_id);
  if (suffix) url += fmt::format("/{}", *suffix);
  return url;
}

http::Request keyed_request(std::string method, std::string url, std::string_view key) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", key));
  return request;
}

// 401 is decided before the body is read. A body that cannot be read becomes null, so the status
// still yields a sentence.
std::string team_refusal_message(long status, const http::Response& response) {
  if (status == 401) return std::string(projects::kSignedOut);
  auto read = projects::read_body_limited(response, projects::kErrorBodyLimit);
  const Json body = read ? std::move(*read) : Json();
  if (status == 404) return projects::access_lost_message(body, kNoTeamManagement);
  if (auto message = error_body_message(body)) return *message;
  return fmt::format("zuf refused the request ({}).", status);
}

Result<NimbraTeam> fetch_team(const projects::NimbraConnection& connection, std::string_view key) {
  auto url =
      QV_TRY(nimbra_organization_url(connection.base_url, connection.organization_id, "members"));
  auto response = QV_TRY(projects::send_team_request(keyed_request("GET", std::move(url), key)));
  if (response.status < 200 || response.status > 299)
    return fail(team_refusal_message(response.status, response));
  // Unlike the index requests, a successful answer that is too long fails here with the error of
  // the read.
  auto body = QV_TRY(projects::read_body_limited(response, kTeamBodyLimit));
  auto team = json::read<NimbraTeam>(body.dump());
  if (!team)
    return fail(fmt::format("zuf returned a team this build cannot read: {}", team.error().text()));
  return team;
}

void keep_signed_in_member(const TeamContext& context, std::string_view workspace_id,
                           std::string_view corpus_id, const NimbraTeam& team) {
  const NimbraMember* signed_in = nullptr;
  for (const auto& member : team.members) {
    // `you` holds a userId, so it is compared with user_id and not with the membership's own id.
    // Without a match nothing is stored.
    if (member.user_id == team.you) {
      signed_in = &member;
      break;
    }
  }
  if (!signed_in) return;
  // The role comes from the team record, not from the matched member's entry.
  const projects::NimbraMemberRef reference{signed_in->name, signed_in->email, team.role};
  // The two steps are independent: if the member cannot be kept, Personal may still be named. Each
  // takes the registry lock for itself.
  if (auto kept = keep_member(context, workspace_id, corpus_id, reference); !kept)
    log::warn(kNimbraTeamLogTarget, "[workspaces] who signed in was not kept: {}",
              kept.error().chain());
  if (auto named = name_personal(context, signed_in->name); !named)
    log::warn(kNimbraTeamLogTarget, "[workspaces] could not name Personal: {}",
              named.error().chain());
}

Result<NimbraTeam> read_workspace_team(const TeamContext& context, std::string_view workspace_id) {
  auto [connection, key] = QV_TRY(team_connection_and_key(context, workspace_id));
  // Settled before anything is stored, so a refused read leaves the kept member as it was.
  auto team = settle_refused_connection(context, fetch_team(connection, key), workspace_id,
                                        connection, key);
  if (!team) return team;
  keep_signed_in_member(context, workspace_id, connection.corpus_id, *team);
  return team;
}

Result<NimbraTeam> revoke_team_device(const TeamContext& context, std::string_view workspace_id,
                                      std::string_view device_id) {
  // Checked before the lookup and the request, because the identifier goes into the path as it
  // stands. Slashes, dots and percent signs are excluded, which keeps it a single path segment;
  // 200 bytes is still allowed, 201 is not.
  const bool valid = !device_id.empty() && device_id.size() <= 200 &&
                     std::all_of(device_id.begin(), device_id.end(), [](char c) {
                       return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '_';
                     });
  if (!valid) return fail(std::string(kInvalidIdentifier));
  auto [connection, key] = QV_TRY(team_connection_and_key(context, workspace_id));
  auto outcome = [&]() -> Result<NimbraTeam> {
    auto url = QV_TRY(nimbra_organization_url(connection.base_url, connection.organization_id,
                                              fmt::format("devices/{}", device_id)));
    auto response =
        QV_TRY(projects::send_team_request(keyed_request("DELETE", std::move(url), key)));
    if (response.status < 200 || response.status > 299)
      return fail(team_refusal_message(response.status, response));
    // The answer is the team read again after the deletion. A refusal of this second request also
    // reaches settle_refused_connection, even though the device is already revoked.
    return fetch_team(connection, key);
  }();
  return settle_refused_connection(context, std::move(outcome), workspace_id, connection, key);
}

void refresh_team_after_sign_in(const TeamContext& context, std::string_view workspace_id) {
  auto found = team_connection_and_key(context, workspace_id);
  if (!found) return;
  // Fetched directly and not settled, so a refusal right after a sign-in does not end the new
  // connection from here.
  auto team = fetch_team(found->first, found->second);
  if (!team) return;
  keep_signed_in_member(context, workspace_id, found->first.corpus_id, *team);
}

}  // namespace quorvel::team
