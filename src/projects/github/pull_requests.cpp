/*
 * Changes pull requests on GitHub by running `gh` in a project's folder: creating, marking ready,
 * reopening, merging, and deleting a head branch. The command lambdas at the end resolve the
 * environment and tools per call and hand over to the functions above them, which return `gh`'s
 * failure as their own result. Branch deletion first asks for the repository's owner and name,
 * which are kept in a process-wide cache behind a mutex. Merging and deleting check their input
 * before anything is changed, and a failed merge is followed by a look at the pull request's real
 * state.
 */
#include "projects/github/pull_requests.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "base/json_codec.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "projects/github/origin_remote.h"
#include "projects/github/pull_request_queries.h"
#include "projects/workspaces/workspace_lookups.h"

namespace quorvel::projects {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Never shrinks: a workspace change raises its revision, so a later call
// uses a new key. Bounded by the workspaces, revisions and folders a user
// opens in one run.
struct RepoNameCache {
  std::mutex lock;
  std::map<std::string, RepoName> names;
};
// One instance for the process, built on first use; the language makes that first construction
// thread-safe, while later access to the map needs the lock.
RepoNameCache& repo_name_cache() {
  static RepoNameCache cache;
  return cache;
}

// The unreserved characters of a URI, spelled out as ASCII ranges so that the result does not
// depend on the locale.
bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Accepts a full hexadecimal object name only: 40 digits for SHA-1 or 64 for SHA-256. Empty text
// and abbreviated hashes are refused.
bool is_object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string_view merge_flag(MergeMethod method) {
  switch (method) {
    case MergeMethod::kSquash:
      return "--squash";
    case MergeMethod::kRebase:
      return "--rebase";
    // Leaves the switch for the shared return below, which also covers a value outside the
    // enumerators.
    case MergeMethod::kMerge:
      break;
  }
  return "--merge";
}

std::optional<MergeMethod> merge_method(std::string_view word) {
  if (word == "merge") return MergeMethod::kMerge;
  if (word == "squash") return MergeMethod::kSquash;
  if (word == "rebase") return MergeMethod::kRebase;
  return std::nullopt;
}

}  // namespace

// Encodes byte by byte, so "a#1" becomes "a%231" and a UTF-8 "é" becomes "%C3%A9". A slash turns
// into "%2F", so a text whose slashes must survive has to be split before the call.
std::string percent_encode_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The bytes are taken as unsigned: with a signed char, those from 0x80 up would be negative and
  // not format as two hex digits.
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<RepoName> repo_name_with_owner(const WorkspaceEnv& env, const GithubTools& tools,
                                      const std::string& directory) {
  const std::string id = QV_TRY(workspace_for_path(env, directory));
  const Workspace workspace = QV_TRY(find_workspace(env, id));
  // The same folder gets a new key once its workspace's revision rises, for example "w:3:/src" and
  // then "w:4:/src", so an old name is not found again.
  const std::string key = fmt::format("{}:{}:{}", id, workspace.revision, directory);
  RepoNameCache& cache = repo_name_cache();
  {
    // The lock covers the lookup only and is released before `gh` runs, so a slow call does not
    // hold up other threads. Two threads may then both miss and ask; they store under the same
    // key.
    std::lock_guard guard(cache.lock);
    if (auto found = cache.names.find(key); found != cache.names.end()) return found->second;
  }
  QV_TRY_VOID(require_github_remote(tools, directory));
  const std::string output = QV_TRY(run_gh_in_project(
      env, tools, directory, {"repo", "view", "--json", "nameWithOwner", "-q", ".nameWithOwner"}));
  const std::string_view trimmed = text::trim(output);
  const std::size_t slash = trimmed.find('/');
  // Failures return before the store below, so the next call asks again. The output is quoted as
  // JSON to keep blanks and control characters visible in the message.
  if (slash == std::string_view::npos) {
    std::string quoted;
    json::append_quoted(quoted, trimmed);
    return fail(fmt::format("could not read the repository name from {}", quoted));
  }
  // "octo/site" splits at the first slash into owner "octo" and name "site".
  RepoName name{std::string(trimmed.substr(0, slash)), std::string(trimmed.substr(slash + 1))};
  std::lock_guard guard(cache.lock);
  cache.names[key] = name;
  return name;
}

Result<std::string> create_pull_request(const WorkspaceEnv& env, const GithubTools& tools,
                                        const std::string& directory, std::string_view title,
                                        const std::optional<std::string>& body) {
  const std::string_view trimmed = text::trim(title);
  if (trimmed.empty()) return fail(std::string(kPullRequestNeedsTitle));
  // A missing body is sent as an empty one: without `--body`, `gh pr create` would want to prompt
  // for it.
  const std::string text = body ? std::string(text::trim(*body)) : std::string();
  return run_gh_change_in_project(
      env, tools, directory, {"pr", "create", "--title", std::string(trimmed), "--body", text});
}

Result<void> mark_pull_request_ready(const WorkspaceEnv& env, const GithubTools& tools,
                                     const std::string& directory, std::uint64_t number) {
  QV_TRY(run_gh_change_in_project(env, tools, directory, {"pr", "ready", std::to_string(number)}));
  return ok();
}

Result<void> reopen_pull_request(const WorkspaceEnv& env, const GithubTools& tools,
                                 const std::string& directory, std::uint64_t number) {
  QV_TRY(run_gh_change_in_project(env, tools, directory, {"pr", "reopen", std::to_string(number)}));
  return ok();
}

Result<void> delete_pull_request_branch(const WorkspaceEnv& env, const GithubTools& tools,
                                        const std::string& directory, std::uint64_t number) {
  const RepoName repo = QV_TRY(repo_name_with_owner(env, tools, directory));
  const std::string view = QV_TRY(run_gh_in_project(
      env, tools, directory,
      {"pr", "view", std::to_string(number), "--json", "headRefName,isCrossRepository"}));
  auto answer = json::read<OrderedJson>(view);
  if (!answer)
    return fail(fmt::format("could not read that pull request: {}", answer.error().text()));
  // The object and key tests come before the subscript, which would insert a null for a missing
  // key and throw on a non-object.
  const OrderedJson* cross = answer->is_object() && answer->contains("isCrossRepository")
                                 ? &(*answer)["isCrossRepository"]
                                 : nullptr;
  // Only an explicit false goes on. For a pull request from a fork, the head branch lives in
  // another repository, and the path built below could hit a branch of the same name in this one.
  if (!cross || !cross->is_boolean() || cross->get<bool>()) return fail(std::string(kBranchInFork));
  // A non-null `cross` has already proved that the answer is an object.
  const auto head = answer->find("headRefName");
  if (head == answer->end() || !head->is_string() || head->get<std::string>().empty()) {
    return fail(std::string(kNoHeadBranch));
  }
  std::string path = fmt::format("repos/{}/{}/git/refs/heads/", percent_encode_segment(repo.owner),
                                 percent_encode_segment(repo.name));
  const std::string branch = head->get<std::string>();
  std::size_t start = 0;
  // Encodes between the slashes and keeps them as path separators: "feat/a#1" gives "feat", "/",
  // then "a%231". On the last segment `slash` is npos, and substr cuts the oversized length to
  // what remains.
  while (true) {
    const std::size_t slash = branch.find('/', start);
    path += percent_encode_segment(std::string_view(branch).substr(start, slash - start));
    if (slash == std::string::npos) break;
    path += '/';
    start = slash + 1;
  }
  QV_TRY(run_gh_change_in_project(env, tools, directory, {"api", "-X", "DELETE", path}));
  return ok();
}

Result<void> merge_pull_request(const WorkspaceEnv& env, const GithubTools& tools,
                                const std::string& directory, std::uint64_t number,
                                MergeMethod method, std::string_view head_oid) {
  // The commit the caller saw must be named in full, since `--match-head-commit` makes `gh` refuse
  // the merge when the head has moved on.
  if (!is_object_id(head_oid)) return fail(std::string(kUnknownHeadCommit));
  const std::string n = std::to_string(number);
  auto merged = run_gh_change_in_project(env, tools, directory,
                                         {"pr", "merge", n, std::string(merge_flag(method)),
                                          "--match-head-commit", std::string(head_oid)});
  if (merged) return ok();
  // A failed command does not prove that the pull request is unmerged; it may have been merged
  // already. "MERGED" therefore counts as success, while an unreadable answer or another state
  // returns the merge's own error, not that of this lookup.
  auto state = run_gh_in_project(env, tools, directory, {"pr", "view", n, "--json", "state"});
  if (state) {
    auto answer = json::read<OrderedJson>(*state);
    if (answer && answer->is_object()) {
      const auto found = answer->find("state");
      if (found != answer->end() && *found == "MERGED") return ok();
    }
  }
  return std::unexpected(std::move(merged.error()));
}

void add_pull_request_change_commands(std::vector<command::Command>& commands, WorkspaceEnv env_in,
                                      std::optional<GithubTools> tools_in) {
  namespace arg = command::arg;
  using command::CommandKind;
  // Keep these words in step with `merge_method`: a word it does not know falls back to a merge
  // commit in "merge_pr".
  static constexpr std::array<std::string_view, 3> kMethods = {"merge", "squash", "rebase"};
  // Both lambdas own copies of the arguments, so the commands can outlive this call, and they
  // resolve when a command runs rather than at registration.
  const auto env = [env_in] { return resolved_workspace_env(env_in); };
  const auto tools = [tools_in] { return tools_in ? *tools_in : default_github_tools(); };
  commands.push_back(command::make_command(
      "create_pr", CommandKind::kAsynchronous,
      [env, tools](std::string cwd, std::string title, std::optional<std::string> body) {
        return create_pull_request(env(), tools(), cwd, title, body);
      },
      arg::text("cwd"), arg::text("title"), arg::optional_text("body")));
  commands.push_back(command::make_command(
      "mark_pr_ready", CommandKind::kAsynchronous,
      [env, tools](std::string cwd, std::uint64_t number) {
        return mark_pull_request_ready(env(), tools(), cwd, number);
      },
      arg::text("cwd"), arg::u64("number")));
  commands.push_back(command::make_command(
      "reopen_pr", CommandKind::kAsynchronous,
      [env, tools](std::string cwd, std::uint64_t number) {
        return reopen_pull_request(env(), tools(), cwd, number);
      },
      arg::text("cwd"), arg::u64("number")));
  commands.push_back(command::make_command(
      "delete_branch", CommandKind::kAsynchronous,
      [env, tools](std::string cwd, std::uint64_t number) {
        return delete_pull_request_branch(env(), tools(), cwd, number);
      },
      arg::text("cwd"), arg::u64("number")));
  commands.push_back(command::make_command(
      "merge_pr", CommandKind::kAsynchronous,
      [env, tools](std::string cwd, std::uint64_t number, std::string_view method,
                   std::string head) {
        return merge_pull_request(env(), tools(), cwd, number,
                                  merge_method(method).value_or(MergeMethod::kMerge), head);
      },
      arg::text("cwd"), arg::u64("number"), arg::choice("method", kMethods), arg::text("headOid")));
  add_pull_request_query_commands(commands, env, tools);
}

}  // namespace quorvel::projects
