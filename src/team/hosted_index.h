// The team service's hosted index of a connected workspace: its records as
// the service sends them and the interface receives them, the repository
// list, a refresh of one repository or of all of them, and the index status.
// A refusal that says this computer was signed out or lost access ends the
// workspace's connection (connection_events.h); the command still answers
// with the refusal's sentence.
//
// Threads: any; the requests block on the network.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "team/team_context.h"
#include "team/team_members.h"

namespace quorvel::team {

// Answers for a workspace without a connection. One that is connected but has no stored key gets
// kNoKeyOnFile instead.
inline constexpr std::string_view kSignInToSeeRepositories =
    "Sign in to zuf to see this workspace's repositories.";
// The fallback handed to access_lost_message for a 404. The list and the status answer a 404
// without a message by a default-like record before reaching it, while a refused refresh goes
// straight there.
inline constexpr std::string_view kNoHostedIndex =
    "zuf does not offer a hosted repository index yet. Search stays on this computer with a local "
    "CocoIndex.";
inline constexpr std::string_view kNameRepository = "Name the repository as owner/name.";

// No code here ties the two optional texts to `connected`, so a reader should test each one before
// using it.
struct NimbraGithub {
  bool connected = false;
  std::optional<std::string> account;
  std::optional<std::string> install_url;
  // The defaulted comparison takes in new members by itself. A new member still needs its own
  // entry in json_schema to be part of the JSON form.
  friend bool operator==(const NimbraGithub&, const NimbraGithub&) = default;
};

// The JSON names are in camel case and differ from the members, as with "installUrl" and
// install_url. Renaming a member is harmless; changing the quoted name changes what is exchanged
// with the service and the interface.
constexpr auto json_schema(json::For<NimbraGithub>) {
  return json::record<NimbraGithub>("NimbraGithub",
                                    json::defaulted("connected", &NimbraGithub::connected),
                                    json::optional("account", &NimbraGithub::account),
                                    json::optional("installUrl", &NimbraGithub::install_url))
      .without_array_form();
}

struct NimbraIndexLimits {
  // Optional so that a limit of zero stays distinct from no limit given.
  std::optional<std::uint64_t> repositories;
  friend bool operator==(const NimbraIndexLimits&, const NimbraIndexLimits&) = default;
};

constexpr auto json_schema(json::For<NimbraIndexLimits>) {
  return json::record<NimbraIndexLimits>(
             "NimbraIndexLimits", json::optional("repositories", &NimbraIndexLimits::repositories))
      .without_array_form();
}

// One entry of both the repository list and the index status, so a change here affects both
// answers.
struct NimbraRepository {
  std::string repository;
  std::optional<std::string> branch;
  // Kept as the service's text. It is not checked against a set of known values, so code that
  // branches on it needs a case for the unknown.
  std::string status;
  // The two revisions are held side by side and not compared here; `stale` is a field of its own,
  // not computed from them.
  std::optional<std::string> indexed_sha;
  std::optional<std::string> latest_sha;
  bool stale = false;
  std::optional<std::uint64_t> indexed_at;
  // The counts start at zero and are not optional, so a zero cannot be told from a count that was
  // never filled in.
  std::uint64_t files = 0;
  std::uint64_t chunks = 0;
  // Belongs to this one repository and can arrive inside a successful listing, apart from the
  // error of the Result around it.
  std::optional<std::string> error;
  friend bool operator==(const NimbraRepository&, const NimbraRepository&) = default;
};

// Only "repository" and "status" are declared required; the other fields are optional or have a
// default.
constexpr auto json_schema(json::For<NimbraRepository>) {
  return json::record<NimbraRepository>(
             "NimbraRepository", json::required("repository", &NimbraRepository::repository),
             json::optional("branch", &NimbraRepository::branch),
             json::required("status", &NimbraRepository::status),
             json::optional("indexedSha", &NimbraRepository::indexed_sha),
             json::optional("latestSha", &NimbraRepository::latest_sha),
             json::defaulted("stale", &NimbraRepository::stale),
             json::optional("indexedAt", &NimbraRepository::indexed_at),
             json::defaulted("files", &NimbraRepository::files),
             json::defaulted("chunks", &NimbraRepository::chunks),
             json::optional("error", &NimbraRepository::error))
      .without_array_form();
}

// Comes from two places: parsed from a 2xx answer, or built locally with only `unavailable` set
// when a 404 shows that no index is offered.
struct NimbraRepositories {
  NimbraGithub github;
  bool can_manage = false;
  NimbraIndexLimits limits;
  std::vector<NimbraRepository> repositories;
  // Test this before the list: an empty list with false means no repositories, while true means
  // there was no listing at all.
  bool unavailable = false;
  friend bool operator==(const NimbraRepositories&, const NimbraRepositories&) = default;
};

constexpr auto json_schema(json::For<NimbraRepositories>) {
  return json::record<NimbraRepositories>(
             "NimbraRepositories", json::defaulted("github", &NimbraRepositories::github),
             json::defaulted("canManage", &NimbraRepositories::can_manage),
             json::defaulted("limits", &NimbraRepositories::limits),
             json::defaulted("repositories", &NimbraRepositories::repositories),
             json::defaulted("unavailable", &NimbraRepositories::unavailable))
      .without_array_form();
}

// The default value is itself an answer, meaning no index. index_status returns a parsed record
// only after it has seen "indexed" as true, so the other fields matter only then.
struct NimbraIndexStatus {
  bool indexed = false;
  std::optional<std::string> embedding_version;
  // None and zero stay distinct, since the value is optional.
  std::optional<std::uint64_t> refreshed_at;
  std::optional<std::string> refresh;
  NimbraIndexLimits limits;
  std::vector<NimbraRepository> repositories;
  friend bool operator==(const NimbraIndexStatus&, const NimbraIndexStatus&) = default;
};

// No field is declared required, unlike in the entries of "repositories", which follow the schema
// of NimbraRepository.
constexpr auto json_schema(json::For<NimbraIndexStatus>) {
  return json::record<NimbraIndexStatus>(
             "NimbraIndexStatus", json::defaulted("indexed", &NimbraIndexStatus::indexed),
             json::optional("embeddingVersion", &NimbraIndexStatus::embedding_version),
             json::optional("refreshedAt", &NimbraIndexStatus::refreshed_at),
             json::optional("refresh", &NimbraIndexStatus::refresh),
             json::defaulted("limits", &NimbraIndexStatus::limits),
             json::defaulted("repositories", &NimbraIndexStatus::repositories))
      .without_array_form();
}

// The same lookup as for the team requests, with the index's own sentence when the workspace has
// no connection.
Result<ConnectionAndKey> connection_and_key(const TeamContext& context,
                                            std::string_view workspace_id);
// The sentence of a refused index request; `body` is null when there was none.
std::string index_error_message(long status, const nlohmann::ordered_json& body);
// Takes a connection and key already loaded and does not end a refused connection itself; a caller
// must pass the result to settle_refused_connection for that.
Result<NimbraRepositories> fetch_repositories(const projects::NimbraConnection& connection,
                                              std::string_view key);
// Accepts "owner/name" with ASCII letters, digits, "-", "." and "_"; the owner may not begin with
// "-", the name may.
bool valid_repository_name(std::string_view name);

// The commands' bodies.
Result<NimbraRepositories> list_index_repositories(const TeamContext& context,
                                                   std::string_view workspace_id);
// No repository means all of them. An empty string is not the same: it has no slash and is refused
// before a request is sent.
Result<NimbraRepositories> refresh_index(const TeamContext& context, std::string_view workspace_id,
                                         const std::optional<std::string>& repository);
// A workspace without an index is a success with `indexed` false, not an error.
Result<NimbraIndexStatus> index_status(const TeamContext& context, std::string_view workspace_id);

}  // namespace quorvel::team
