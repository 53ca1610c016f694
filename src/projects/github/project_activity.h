// The pull requests of a project's GitHub repository, one page at a time:
// the repository is found by asking `gh repo view` for its address, and one
// GitHub search (state, optional title words, most recently updated first)
// runs as a GraphQL query through `gh` with the account of the project's
// workspace (`run_gh_in_project`). Nothing is kept between calls: the
// interface pages on with the cursor of the previous answer.
//
// Threads: any; the runs block the calling thread until `gh` ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "projects/github/github_account.h"
#include "projects/workspaces/workspace_registry.h"

namespace quorvel::projects {

inline constexpr std::string_view kSelectAttachedProject = "Select an attached project first.";
inline constexpr std::string_view kInvalidRepositoryUrl =
    "GitHub returned an invalid repository URL.";
inline constexpr std::string_view kExpectedHttpsRepositoryUrl =
    "Expected an HTTPS GitHub repository URL.";
inline constexpr std::string_view kInvalidRepositoryIdentity =
    "Invalid GitHub repository identity.";
inline constexpr std::string_view kInvalidListFilter = "Invalid GitHub list filter.";
inline constexpr std::string_view kNoGithubData = "GitHub returned no data.";
inline constexpr std::string_view kNoPullRequestList = "GitHub returned no pull request list.";
inline constexpr std::string_view kNoPullRequestNumber = "GitHub omitted a pull request number.";
inline constexpr std::string_view kPullRequestOutsideRepository =
    "GitHub returned a pull request outside this repository.";
inline constexpr std::string_view kNoNextPageCursor = "GitHub omitted its next-page cursor.";
inline constexpr std::uint64_t kPullRequestPageSize = 50;

// The repository a project belongs to: host, owner and name, lower case.
struct GithubRepoIdentity {
  std::string host;
  std::string owner;
  std::string name;
  friend bool operator==(const GithubRepoIdentity&, const GithubRepoIdentity&) = default;
};

constexpr auto json_schema(json::For<GithubRepoIdentity>) {
  using T = GithubRepoIdentity;
  return json::record<T>("GithubRepoIdentity", json::required("host", &T::host),
                         json::required("owner", &T::owner), json::required("name", &T::name));
}

struct PullRequestRow {
  std::uint64_t number = 0;
  std::string title;
  std::string url;  // built from the identity, not as GitHub wrote it
  std::string state;
  bool draft = false;
  std::string author;
  std::string base;
  std::string head;
  std::string updated_at;
  friend bool operator==(const PullRequestRow&, const PullRequestRow&) = default;
};

constexpr auto json_schema(json::For<PullRequestRow>) {
  using T = PullRequestRow;
  return json::record<T>("PullRequestRow", json::required("number", &T::number),
                         json::required("title", &T::title), json::required("url", &T::url),
                         json::required("state", &T::state), json::required("draft", &T::draft),
                         json::required("author", &T::author), json::required("base", &T::base),
                         json::required("head", &T::head),
                         json::required("updatedAt", &T::updated_at));
}

// One page: the repository, its rows in GitHub's order, and the cursor of
// the next page (null on the last one).
struct PullRequestPage {
  GithubRepoIdentity repository;
  std::vector<PullRequestRow> items;
  std::optional<std::string> cursor;
};

constexpr auto json_schema(json::For<PullRequestPage>) {
  using T = PullRequestPage;
  return json::record<T>("PullRequestPage", json::required("repository", &T::repository),
                         json::required("items", &T::items), json::optional("cursor", &T::cursor));
}

// Host, owner and name not empty, not "." or "..", of ASCII letters, digits,
// ".", "_" and "-" only, and a host with at least one ".".
Result<void> github_repo_identity(const GithubRepoIdentity& identity);
// An "https://host/owner/name" address (a trailing "/", a query or a
// fragment allowed; no user, no port but 443, no third path part).
Result<GithubRepoIdentity> parse_github_repo_url(std::string_view url);
// "https://{host}/{owner}/{name}/{kind}/{number}".
std::string github_item_url(const GithubRepoIdentity& identity, std::string_view kind,
                            std::uint64_t number);
// "repo:o/n is:pr is:{state} sort:updated-desc", " is:unmerged" for
// "closed", then the cleaned title words in quotes when there are any.
Result<std::string> build_pull_request_search(const GithubRepoIdentity& identity,
                                              std::string_view state, std::string_view search);

using QueryVariables = std::vector<std::pair<std::string, std::string>>;
// Runs one GraphQL query through `run_gh_in_project` and returns GitHub's
// "data"; GitHub's own errors are its messages joined with "; ".
Result<nlohmann::ordered_json> run_gh_for_project(const WorkspaceEnv& env, const GithubTools& tools,
                                                  const std::string& project,
                                                  const GithubRepoIdentity& identity,
                                                  std::string_view query,
                                                  const QueryVariables& variables,
                                                  const std::optional<std::string>& after);

Result<PullRequestRow> read_pull_request_node(const nlohmann::ordered_json& node,
                                              const GithubRepoIdentity& identity);
Result<std::optional<std::string>> next_page_cursor(const nlohmann::ordered_json& search);

// The command's body: `project` must be a path of "projects.json" exactly.
Result<PullRequestPage> project_pull_requests(const WorkspaceEnv& env, const GithubTools& tools,
                                              const std::string& project, std::string_view state,
                                              std::string_view search,
                                              const std::optional<std::string>& cursor);

}  // namespace quorvel::projects
