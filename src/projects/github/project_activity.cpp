/*
 * Finds one page of a project's pull requests and turns GitHub's JSON into checked rows.
 * project_pull_requests drives the rest: it confirms the project is attached, checks its remotes,
 * asks gh for the repository address, builds the search text, runs the query, and reads rows and
 * cursor. The identity parsed from gh's address links these steps: it fills the search, names the
 * host gh calls, and is what the returned pull requests are compared with. Failures travel as
 * Result values.
 */
#include "projects/github/project_activity.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/json_codec.h"
#include "base/json_members.h"
#include "base/text.h"
#include "platform/http/url.h"
#include "projects/github/origin_remote.h"
#include "projects/github/pull_request_queries.h"
#include "projects/project_registry.h"

namespace quorvel::projects {
namespace {

using OrderedJson = nlohmann::ordered_json;

// The node fields here are the ones read_pull_request_node looks up, so the two change together.
// The repository's id is not read afterwards; asking for it makes GitHub report an error when the
// account cannot see the repository, where the search alone could look merely empty. $after is
// nullable because the first page sends no cursor.
constexpr std::string_view kPullRequestQuery =
    "query($search:String!,$owner:String!,$name:String!,$after:String,$first:Int!){\n"
    " repository(owner:$owner,name:$name){id}\n"
    " search(query:$search,type:ISSUE,first:$first,after:$after){pageInfo{hasNextPage "
    "endCursor} nodes{\n"
    " ... on PullRequest {number title url state isDraft updatedAt author{login} baseRefName "
    "headRefName}\n"
    " }}}\n";

// Keeps slashes, spaces, quotes and colons out of the parts, which are later put unescaped into
// addresses and the "repo:owner/name" search term.
bool is_identity_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  return std::ranges::all_of(part, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// The member `key` when `value` is an object that has it.
// Drops C0 and C1 control characters, then escapes backslashes and quotes.
std::string cleaned_title_words(std::string_view words) {
  std::string cleaned;
  // Decoding below steps by whole code points, so broken byte sequences are repaired first.
  const std::string valid = text::to_valid_utf8(words);
  for (std::size_t pos = 0; pos < valid.size();) {
    char32_t c = 0;
    pos += text::decode(valid, pos, c);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) continue;
    // The words end up between double quotes in the search text, where a bare quote would end the
    // phrase early: say "hi" becomes say \"hi\".
    if (c == '\\') {
      cleaned += "\\\\";
    } else if (c == '"') {
      cleaned += "\\\"";
    } else {
      text::append_utf8(cleaned, c);
    }
  }
  return cleaned;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

Result<OrderedJson> parse_json(std::string_view text) {
  auto read = json::read<OrderedJson>(text);
  if (!read) return fail(read.error().text());
  return std::move(*read);
}

}  // namespace

Result<void> github_repo_identity(const GithubRepoIdentity& identity) {
  const bool valid = is_identity_part(identity.host) && is_identity_part(identity.owner) &&
                     is_identity_part(identity.name) &&
                     identity.host.find('.') != std::string::npos;
  if (!valid) return fail(std::string(kInvalidRepositoryIdentity));
  return ok();
}

Result<GithubRepoIdentity> parse_github_repo_url(std::string_view url) {
  auto parts = http::parse_url(url);
  if (!parts) return fail(std::string(kInvalidRepositoryUrl));
  std::string_view path = parts->path;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.find('/');
  const bool two_parts =
      slash != std::string_view::npos && path.find('/', slash + 1) == std::string_view::npos;
  const bool default_port = !parts->port || *parts->port == "443";
  if (parts->scheme != "https" || parts->has_user || parts->has_password || !default_port ||
      !two_parts) {
    return fail(std::string(kExpectedHttpsRepositoryUrl));
  }
  // GitHub treats owner and repository names without regard to case, so lower case gives one
  // spelling per repository and lets identities be compared with ==.
  GithubRepoIdentity identity{ascii_lower(parts->host), ascii_lower(path.substr(0, slash)),
                              ascii_lower(path.substr(slash + 1))};
  QV_TRY_VOID(github_repo_identity(identity));
  return identity;
}

std::string github_item_url(const GithubRepoIdentity& identity, std::string_view kind,
                            std::uint64_t number) {
  return fmt::format("https://{}/{}/{}/{}/{}", identity.host, identity.owner, identity.name, kind,
                     number);
}

Result<std::string> build_pull_request_search(const GithubRepoIdentity& identity,
                                              std::string_view state, std::string_view search) {
  QV_TRY_VOID(github_repo_identity(identity));
  // The state goes into the search text unquoted, so only these three exact words are let through;
  // "OPEN" fails.
  if (state != "open" && state != "closed" && state != "merged") {
    return fail(std::string(kInvalidListFilter));
  }
  std::string text =
      fmt::format("repo:{}/{} is:pr is:{} sort:updated-desc", identity.owner, identity.name, state);
  // GitHub's is:closed also matches merged pull requests, so they are taken out here to keep
  // "closed" and "merged" apart. With the words "fix ui" the result is: repo:o/n is:pr is:closed
  // sort:updated-desc is:unmerged in:title "fix ui".
  if (state == "closed") text += " is:unmerged";
  const std::string_view words = text::trim(search);
  if (!words.empty()) text += fmt::format(" in:title \"{}\"", cleaned_title_words(words));
  return text;
}

Result<OrderedJson> run_gh_for_project(const WorkspaceEnv& env, const GithubTools& tools,
                                       const std::string& project,
                                       const GithubRepoIdentity& identity, std::string_view query,
                                       const QueryVariables& variables,
                                       const std::optional<std::string>& after) {
  QV_TRY_VOID(github_repo_identity(identity));
  std::vector<std::string> args{"api",         "graphql", "--hostname",
                                identity.host, "-f",      fmt::format("query={}", query)};
  // gh's -F converts values that look like numbers or booleans, while -f sends them as strings. A
  // repository named "123" must therefore go with -f to fit String!, and "first" needs -F to fit
  // Int!.
  for (const auto& [name, value] : variables) {
    // "first" and "number" reach GitHub as numbers, the others as texts.
    args.push_back(name == "first" || name == "number" ? "-F" : "-f");
    args.push_back(fmt::format("{}={}", name, value));
  }
  // Without a cursor the variable is left out, which GraphQL reads as null and so as the first
  // page.
  if (after) {
    args.push_back("-f");
    args.push_back(fmt::format("after={}", *after));
  }
  const std::string output = QV_TRY(run_gh_in_project(env, tools, project, args));
  auto answer = parse_json(output);
  if (!answer)
    return fail(fmt::format("Could not read GitHub's answer: {}", answer.error().text()));
  // GraphQL can send errors beside partial data, so errors are looked at first and a partial
  // answer counts as a failure.
  if (const OrderedJson* errors = json::find_member(*answer, "errors");
      errors && errors->is_array() && !errors->empty()) {
    std::vector<std::string> messages;
    for (const OrderedJson& entry : *errors) {
      if (const OrderedJson* message = json::find_member(entry, "message");
          message && message->is_string())
        messages.push_back(message->get<std::string>());
    }
    // An answer whose errors carry no message still fails.
    if (messages.empty()) return fail("GitHub reported an error without a message.");
    return fail(fmt::format("{}", fmt::join(messages, "; ")));
  }
  // find_member points into answer, which ends with this function, so the value is returned as a
  // copy.
  if (const OrderedJson* data = json::find_member(*answer, "data"); data && !data->is_null())
    return *data;
  return fail(std::string(kNoGithubData));
}

Result<PullRequestRow> read_pull_request_node(const OrderedJson& node,
                                              const GithubRepoIdentity& identity) {
  const OrderedJson* number = json::find_member(node, "number");
  // A negative, fractional or quoted number is refused too, since the address and the row are
  // built from it.
  if (!number || !number->is_number_unsigned()) return fail(std::string(kNoPullRequestNumber));
  PullRequestRow row;
  row.number = number->get<std::uint64_t>();
  row.url = github_item_url(identity, "pull", row.number);
  const OrderedJson* url = json::find_member(node, "url");
  if (!url || !url->is_string() || !equal_ignoring_ascii_case(url->get<std::string>(), row.url)) {
    return fail(std::string(kPullRequestOutsideRepository));
  }
  row.title = json::text_or_empty(node, "title");
  row.state = json::text_or_empty(node, "state");
  const OrderedJson* draft = json::find_member(node, "isDraft");
  // A missing or non-boolean isDraft reads as false.
  row.draft = draft && draft->is_boolean() && draft->get<bool>();
  if (const OrderedJson* author = json::find_member(node, "author"))
    row.author = json::text_or_empty(*author, "login");
  row.base = json::text_or_empty(node, "baseRefName");
  row.head = json::text_or_empty(node, "headRefName");
  row.updated_at = json::text_or_empty(node, "updatedAt");
  return row;
}

// Gives an empty optional when there is no further page, and also when pageInfo or hasNextPage is
// missing or malformed.
Result<std::optional<std::string>> next_page_cursor(const OrderedJson& search) {
  const OrderedJson* page = json::find_member(search, "pageInfo");
  const OrderedJson* more = page ? json::find_member(*page, "hasNextPage") : nullptr;
  if (!more || !more->is_boolean() || !more->get<bool>()) return std::optional<std::string>();
  const std::string cursor = json::text_or_empty(*page, "endCursor");
  // More pages without a cursor is an error: an empty optional would tell the caller that the list
  // ends here.
  if (cursor.empty()) return fail(std::string(kNoNextPageCursor));
  return std::optional<std::string>(cursor);
}

Result<PullRequestPage> project_pull_requests(const WorkspaceEnv& env, const GithubTools& tools,
                                              const std::string& project, std::string_view state,
                                              std::string_view search,
                                              const std::optional<std::string>& cursor) {
  const auto data_dir = QV_TRY(env.data_dir());
  const auto projects = QV_TRY(load_projects_in(data_dir));
  // The path is compared as text, so another spelling of the same directory is not found. This
  // comes before git or gh runs in the directory.
  if (std::ranges::find(projects, project, &Project::path) == projects.end()) {
    return fail(std::string(kSelectAttachedProject));
  }
  // gh's own failures (not signed in, no GitHub remote) reach the page as
  // the same error object the branch's pull request reads give; a remote
  // that cannot be on GitHub is said before gh, which would first say it is
  // signed out.
  if (auto remote = require_github_remote(tools, project); !remote)
    return fail(github_query_error(remote.error()));
  // gh picks the repository from the project's remotes, so the identity comes from its answer and
  // not from a remote URL read here.
  auto viewed = run_gh_in_project(env, tools, project, {"repo", "view", "--json", "url"});
  if (!viewed) return fail(github_query_error(viewed.error()));
  const std::string& view = *viewed;
  const OrderedJson answer = QV_TRY(parse_json(view));
  PullRequestPage page;
  page.repository = QV_TRY(parse_github_repo_url(json::text_or_empty(answer, "url")));
  // A reference into page, which stays in place until it is returned.
  const GithubRepoIdentity& identity = page.repository;
  const std::string query_text = QV_TRY(build_pull_request_search(identity, state, search));
  const OrderedJson data =
      QV_TRY(run_gh_for_project(env, tools, project, identity, kPullRequestQuery,
                                {{"search", query_text},
                                 {"owner", identity.owner},
                                 {"name", identity.name},
                                 {"first", std::to_string(kPullRequestPageSize)}},
                                cursor));
  // found and nodes point into data, which must live until the cursor has been read.
  const OrderedJson* found = json::find_member(data, "search");
  const OrderedJson* nodes = found ? json::find_member(*found, "nodes") : nullptr;
  if (!nodes || !nodes->is_array()) return fail(std::string(kNoPullRequestList));
  for (const OrderedJson& node : *nodes) {
    // One unreadable node fails the whole page, so a caller does not get a list with silent gaps.
    page.items.push_back(QV_TRY(read_pull_request_node(node, identity)));
  }
  // found is not null here, because nodes could only be read through it.
  page.cursor = QV_TRY(next_page_cursor(*found));
  return page;
}

}  // namespace quorvel::projects
