/*
 * Runs gh for a project under the account that belongs to it, and finds the account for its git
 * remote. The workspace that holds the project decides: a connected one supplies its own token,
 * but only when the host matches, while the unconnected personal one runs the user's own gh and
 * may pick among its accounts. The origin URL, with ssh aliases resolved, ties a project to a host
 * and is the key under which a working account is remembered. Three process-wide caches and one
 * slot of default tools are the shared state; tokens are put in none of the caches.
 */
#include "projects/github/github_account.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "base/bounded_cache.h"
#include "base/poisonable.h"
#include "base/text.h"
#include "platform/http/url.h"
#include "projects/workspaces/workspace_commands.h"
#include "projects/workspaces/workspace_lookups.h"
#include "projects/workspaces/workspace_storage.h"

namespace quorvel::projects {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::seconds kGhCliLimit{20};
constexpr std::chrono::seconds kGhProjectLimit{120};
constexpr std::chrono::seconds kGitLimit{30};
constexpr std::chrono::seconds kSshLimit{5};
// One operation asks for the origin several times; within this span it runs git once, and a
// changed origin is noticed after ten seconds at the latest.
constexpr std::chrono::seconds kOriginFresh{10};
// Every cache is bounded: a full one starts over.
constexpr std::size_t kCacheEntries = 512;

constexpr std::string_view kTokenVariables[] = {"GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN",
                                                "GITHUB_ENTERPRISE_TOKEN"};

template <typename Value>
using Cache = BoundedCache<Value>;

// Keyed by the project's path, with the monotonic time at which the URL was read.
Cache<std::pair<std::string, Clock::MonotonicTime>>& origin_url_cache() {
  static Cache<std::pair<std::string, Clock::MonotonicTime>> cache(kCacheEntries);
  return cache;
}
// Keyed by origin URL, so two checkouts of one repository share the choice. The value is host and
// login, without the token.
Cache<std::pair<std::string, std::string>>& repo_account_cache() {
  static Cache<std::pair<std::string, std::string>> cache(kCacheEntries);
  return cache;
}
// Keyed by the host as the origin writes it. Entries carry no time, so an edit to the ssh
// configuration may go unnoticed while an entry is held.
Cache<std::string>& ssh_host_cache() {
  static Cache<std::string> cache(kCacheEntries);
  return cache;
}

// Set by one assignment: a poisoned one is used as it stands.
Poisonable<GithubTools>& tools_slot() {
  static Poisonable<GithubTools> tools;
  return tools;
}

// gh prefers a token from the environment to its stored accounts, so an inherited one would
// override the account meant for the run. Call this before setting a token, or it removes that one
// too.
void without_token_variables(process::Command& command) {
  for (std::string_view name : kTokenVariables) command.env_remove(name);
}

// The programs end their output with a newline, which must not become part of a token or a URL.
std::string trimmed_output(const std::string& bytes) {
  return std::string(text::trim(text::to_valid_utf8(bytes)));
}

// The host of an origin URL as written, and whether it is an HTTP(S) one.
std::optional<std::string> origin_host(const std::string& url) {
  if (url.starts_with("git@")) {
    const std::size_t colon = url.find(':', 4);
    if (colon == std::string::npos) return std::nullopt;
    return ascii_lower(std::string_view(url).substr(4, colon - 4));
  }
  auto parts = http::parse_url(url);
  if (!parts || parts->host.empty()) return std::nullopt;
  return ascii_lower(parts->host);
}

}  // namespace

std::optional<fs::path> gh_program(const GithubTools& tools) {
  // When a finder is set, its answer is final and PATH is not searched.
  if (tools.gh_binary) return tools.gh_binary();
  const char* path = std::getenv("PATH");
  auto found = process::find_program("gh", path ? path : "");
  if (!found) return std::nullopt;
  return *found;
}

// Hands out a copy taken under the lock, so a later change of the defaults does not reach a caller
// that already has its tools.
GithubTools default_github_tools() { return *tools_slot().lock(); }

void set_default_github_tools(GithubTools tools) { *tools_slot().lock() = std::move(tools); }

// Fails when gh is absent, cannot be run or exceeds its time; a non-zero exit is still a result,
// so callers that care must look at the status. With no input and prompts disabled, gh cannot sit
// waiting for an answer.
Result<process::Output> run_gh_cli(const GithubTools& tools, const std::vector<std::string>& args) {
  const auto gh = gh_program(tools);
  if (!gh) return fail(std::string(kInstallGithubCli));
  process::Command command(gh->string());
  command.args(args).standard_input(process::Stdio::null);
  without_token_variables(command);
  command.env("GH_PROMPT_DISABLED", "1");
  auto output = process::run(std::move(command), {.time_limit = kGhCliLimit});
  if (!output) return fail(output.error().text());
  if (output->timed_out) return fail(std::string(kGithubCliTimedOut));
  return output;
}

// Reads lines such as "Logged in to github.com as octocat (oauth_token)", here giving host
// github.com and login octocat; other lines are passed over. The map groups the result by host in
// sorted order, while logins keep the order in which they were printed.
std::vector<GhCliAccount> parse_gh_auth_status(std::string_view output) {
  std::map<std::string, std::vector<std::string>> by_host;
  constexpr std::string_view kMark = "Logged in to ";
  std::size_t start = 0;
  // The bound includes size() so that an empty last line is a valid, empty substr; the step past
  // the end then stops the loop.
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    const std::size_t at = line.find(kMark);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + kMark.size());
    const std::size_t as = rest.find(" as ");
    if (as == std::string_view::npos || as == 0) continue;
    const std::string host(rest.substr(0, as));
    std::string_view login = rest.substr(as + 4);
    login = login.substr(0, login.find_first_of(" \t\r("));
    if (login.empty()) continue;
    by_host[host].emplace_back(login);
  }
  std::vector<GhCliAccount> accounts;
  for (const auto& [host, logins] : by_host) {
    for (const auto& login : logins) accounts.push_back({host, login, true});
  }
  return accounts;
}

Result<std::vector<GhCliAccount>> gh_cli_accounts(const GithubTools& tools,
                                                  const std::optional<std::string>& host) {
  std::vector<std::string> args{"auth", "status"};
  if (host) args.insert(args.end(), {"--hostname", *host});
  // The exit status is not looked at, so a gh that ran but reported no account gives an empty list
  // rather than an error.
  const process::Output output = QV_TRY(run_gh_cli(tools, args));
  // 2.23 prints the status on standard error.
  return parse_gh_auth_status(output.standard_error + "\n" + output.standard_output);
}

std::optional<GhAccount> gh_account_token(const GithubTools& tools, const std::string& host,
                                          const std::string& login) {
  auto accounts = gh_cli_accounts(tools, host);
  if (!accounts) return std::nullopt;
  // The list is read afresh from gh, so an account remembered earlier but signed out since yields
  // none here.
  const bool signed_in = std::ranges::any_of(
      *accounts, [&](const GhCliAccount& a) { return a.host == host && a.login == login; });
  if (!signed_in) return std::nullopt;
  auto output = run_gh_cli(tools, {"auth", "token", "--hostname", host});
  if (!output || !output->status.success()) return std::nullopt;
  std::string token = trimmed_output(output->standard_output);
  if (token.empty()) return std::nullopt;
  return GhAccount{host, login, std::move(token)};
}

// Decides whether another account is worth trying. Other failures, such as a time-out, are not
// matched and go back to the caller as they are. The patterns are in lower case because the
// message is lowered first.
bool is_repository_access_error(std::string_view error) {
  const std::string lower = lowercase_name(error);
  return lower.find("could not resolve to a repository") != std::string::npos ||
         lower.find("saml enforcement") != std::string::npos;
}

void apply_gh_account_env(process::Command& command, const std::string& host,
                          const std::string& token, const fs::path& config_dir) {
  // The inherited tokens go first, since the last line sets one of the same variables. gh reads
  // GH_TOKEN for the public host and GH_ENTERPRISE_TOKEN for an enterprise server, hence the
  // choice by host.
  without_token_variables(command);
  command.env("GH_CONFIG_DIR", config_dir.string());
  command.env("GH_HOST", host);
  command.env(host == kPublicGithubHost ? "GH_TOKEN" : "GH_ENTERPRISE_TOKEN", token);
}

process::Command project_git_command(const GithubTools& tools, const std::string& project,
                                     const std::vector<std::string>& args) {
  process::Command command(tools.git_program);
  command.args(args).current_dir(project);
  // The repository is the project's, whatever the application inherited.
  for (std::string_view name :
       {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
        "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE", "GIT_COMMON_DIR"}) {
    command.env_remove(name);
  }
  // Without a prompt git fails instead of waiting for credentials nobody can type. Turning
  // optional locks off keeps a read such as status from taking the index lock while the user's own
  // git is at work.
  command.env("GIT_TERMINAL_PROMPT", "0");
  command.env("GIT_OPTIONAL_LOCKS", "0");
  return command;
}

std::optional<std::string> origin_remote_url(const GithubTools& tools, const std::string& project) {
  if (auto cached = origin_url_cache().get(project)) {
    // An entry 9 seconds old is used and one of 10 is not. Failures are not stored, so an origin
    // added after a failed lookup is found by the next call.
    if (tools.clock->monotonic_now() - cached->second < kOriginFresh) return cached->first;
  }
  process::Command command = project_git_command(tools, project, {"remote", "get-url", "origin"});
  auto output = process::run(std::move(command), {.time_limit = kGitLimit});
  if (!output || !output->success()) return std::nullopt;
  std::string url = trimmed_output(output->standard_output);
  origin_url_cache().put(project, {url, tools.clock->monotonic_now()});
  return url;
}

// Expects the "key value" lines that ssh -G prints and takes the first whose key is hostname; the
// space in the pattern keeps a longer key from matching. An empty value gives none instead of
// reading on.
std::optional<std::string> parse_ssh_hostname(std::string_view output) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= 9 && line.starts_with("hostname ")) {
      const std::string value = ascii_lower(text::trim(line.substr(9)));
      if (value.empty()) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

// Expects a host already in lower case, as origin_host returns it; capitals and underscores are
// refused. A leading dash is refused because ssh would read it as an option, and a bracketed IPv6
// address such as [::1] is accepted.
bool is_safe_ssh_host(std::string_view host) {
  if (host.empty() || host.front() == '-') return false;
  if (host.front() == '[') {
    return host.size() > 2 && host.back() == ']' &&
           std::ranges::all_of(host.substr(1, host.size() - 2), [](unsigned char c) {
             return std::isxdigit(c) || c == ':' || c == '.';
           });
  }
  return std::ranges::all_of(host, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

// Finds the real host behind an ssh alias: with "Host work" and "HostName github.com" configured,
// git@work:octo/site gives github.com. None means there is no origin or no host in it; when ssh
// cannot answer, the host as written is returned and not cached, so the next call asks again.
std::optional<std::string> resolve_ssh_host(const GithubTools& tools, const std::string& project) {
  const auto url = origin_remote_url(tools, project);
  if (!url) return std::nullopt;
  auto host = origin_host(*url);
  if (!host) return std::nullopt;
  // The ssh configuration has no say over HTTP, so the host in such a URL is already the real one.
  if (url->starts_with("http://") || url->starts_with("https://")) return host;
  // Only a plain host name ever reaches ssh, and after "--", so an origin
  // cannot smuggle an option in.
  if (!is_safe_ssh_host(*host)) return host;
  if (auto cached = ssh_host_cache().get(*host)) return cached;
  process::Command command(tools.ssh_program);
  command.args({"-G", "--", *host});
  auto output = process::run(std::move(command), {.time_limit = kSshLimit});
  if (!output || !output->success()) return host;
  auto resolved = parse_ssh_hostname(output->standard_output);
  if (!resolved) return host;
  ssh_host_cache().put(*host, *resolved);
  return resolved;
}

std::string repository_label(const std::optional<std::string>& origin) {
  constexpr std::string_view kThis = "this repository";
  if (!origin) return std::string(kThis);
  std::string path;
  if (origin->starts_with("git@")) {
    const std::size_t colon = origin->find(':', 4);
    if (colon == std::string::npos) return std::string(kThis);
    path = origin->substr(colon + 1);
  } else {
    auto parts = http::parse_url(*origin);
    if (!parts) return std::string(kThis);
    path = parts->path;
  }
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  // The slashes have to go first, or the suffix of octo/site.git/ would not be seen.
  if (rest.ends_with(".git")) rest.remove_suffix(4);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::string(kThis);
  const std::string_view name = rest.substr(slash + 1);
  if (name.empty() || name.find('/') != std::string_view::npos) return std::string(kThis);
  return std::string(rest);
}

Result<std::string> run_gh_with_workspace_account(const WorkspaceEnv& env, const GithubTools& tools,
                                                  const std::string& project,
                                                  const std::vector<std::string>& args,
                                                  const std::optional<GhAccount>& account) {
  const auto gh = gh_program(tools);
  if (!gh) return fail(std::string(kGithubCliNotFound));
  process::Command command(gh->string());
  command.args(args).current_dir(project).standard_input(process::Stdio::null);
  // A given account skips the workspace and host checks, so callers must first make sure that the
  // project may choose one, as those here do with may_choose_account. GH_CONFIG_DIR is left alone,
  // so the user's own gh settings apply.
  if (account) {
    without_token_variables(command);
    command.env("GH_HOST", account->host);
    command.env(account->host == kPublicGithubHost ? "GH_TOKEN" : "GH_ENTERPRISE_TOKEN",
                account->token);
  } else {
    const std::string id = QV_TRY(workspace_for_path(env, project));
    const Workspace workspace = QV_TRY(find_workspace(env, id));
    // The personal workspace without a connection runs the user's own `gh`,
    // with whatever token the application was started with.
    if (!workspace.github) {
      if (id != kPersonalWorkspaceId) return fail(std::string(kConnectGithubFirst));
    } else {
      const std::string& host = workspace.github->host;
      // An explicit --hostname stands in for the origin check, which lets commands run in a
      // project without an origin. A missing value counts as a mismatch, and is tested before the
      // value is read.
      const auto named = std::ranges::find(args, "--hostname");
      if (named != args.end()) {
        if (std::next(named) == args.end() || *std::next(named) != host) {
          return fail(std::string(kGithubHostMismatch));
        }
      } else if (resolve_ssh_host(tools, project) != host) {
        // A project with no origin host ends here too, since an empty optional differs from any
        // host.
        return fail(std::string(kOriginHostMismatch));
      }
      // Read only once the host has been matched, so a mismatch ends the run before the token is
      // fetched.
      const auto token = QV_TRY(workspace_credentials(env, id, "github@" + host));
      if (!token) return fail(std::string(kReconnectGithub));
      const fs::path storage = QV_TRY(workspace_storage_dir(env, id));
      apply_gh_account_env(command, host, *token, storage / "gh");
    }
  }
  command.env("GIT_OPTIONAL_LOCKS", "0");
  command.env("GH_PROMPT_DISABLED", "1");
  // The update notice would go to standard error, which becomes the error text below when gh
  // fails.
  command.env("GH_NO_UPDATE_NOTIFIER", "1");
  auto output = process::run(std::move(command), {.time_limit = kGhProjectLimit});
  if (!output) return fail("could not run gh: " + output.error().text());
  if (output->timed_out) {
    // For arguments starting with pr this reads "gh pr did not finish within 120s".
    return fail(fmt::format("gh {} did not finish within {}s", args.empty() ? "" : args[0],
                            kGhProjectLimit.count()));
  }
  // Output is returned untrimmed, so callers get gh's final newline; only error text is trimmed.
  if (output->status.success()) return text::to_valid_utf8(output->standard_output);
  std::string error = trimmed_output(output->standard_error);
  if (error.empty()) error = "gh exited with an error";
  return fail(std::move(error));
}

namespace {

// The personal workspace without a GitHub connection: its runs may pick
// among the user's own `gh` accounts.
bool may_choose_account(const WorkspaceEnv& env, const std::string& project) {
  auto id = workspace_for_path(env, project);
  // A failed lookup answers false as well: the run then takes the ordinary way, which repeats the
  // lookup and reports its error.
  if (!id || *id != kPersonalWorkspaceId) return false;
  auto personal = find_workspace(env, *id);
  return personal && !personal->github;
}

// The account remembered for the project's origin, with its token now.
std::optional<GhAccount> remembered_account(const GithubTools& tools, const std::string& project) {
  auto url = origin_remote_url(tools, project);
  if (!url) return std::nullopt;
  auto remembered = repo_account_cache().get(*url);
  if (!remembered) return std::nullopt;
  // None when the account has been signed out since; the run then goes ahead with the user's own
  // gh as it stands.
  return gh_account_token(tools, remembered->first, remembered->second);
}

}  // namespace

Result<std::string> run_gh_change_in_project(const WorkspaceEnv& env, const GithubTools& tools,
                                             const std::string& project,
                                             const std::vector<std::string>& args) {
  // With no account to choose there is nothing to find out, so the change runs at once, without
  // the read.
  if (!may_choose_account(env, project)) {
    return run_gh_with_workspace_account(env, tools, project, args, std::nullopt);
  }
  // A read finds (and remembers) the account that can see the repository;
  // the change then runs with that one alone.
  QV_TRY(run_gh_in_project(env, tools, project,
                           {"repo", "view", "--json", "nameWithOwner", "-q", ".nameWithOwner"}));
  // If the read fails, the function has already returned and nothing was changed. If it succeeded
  // without a remembered account, this passes none, and the change runs as that read did.
  return run_gh_with_workspace_account(env, tools, project, args,
                                       remembered_account(tools, project));
}

// Runs the command with the remembered account, or the user's own gh when there is none, and tries
// others only after a repository access error. The arguments may run several times, so they should
// only read; changes go through run_gh_change_in_project.
Result<std::string> run_gh_in_project(const WorkspaceEnv& env, const GithubTools& tools,
                                      const std::string& project,
                                      const std::vector<std::string>& args) {
  const bool fallback = may_choose_account(env, project);
  std::optional<GhAccount> chosen;
  if (fallback) chosen = remembered_account(tools, project);
  auto first = run_gh_with_workspace_account(env, tools, project, args, chosen);
  if (first || !fallback || !is_repository_access_error(first.error().text())) return first;

  std::optional<std::string> excluded;
  if (chosen) {
    // Forgotten before others are tried, so that the next call does not start with the account
    // that just failed.
    if (auto url = origin_remote_url(tools, project)) repo_account_cache().erase(*url);
    excluded = chosen->login;
  }
  // Other accounts are looked for on the public host alone; elsewhere the first error stands.
  if (resolve_ssh_host(tools, project) != kPublicGithubHost) return first;
  auto listed = gh_cli_accounts(tools, std::string(kPublicGithubHost));
  if (!listed) return first;
  std::vector<std::string> logins;
  std::vector<GhAccount> candidates;
  for (const GhCliAccount& row : *listed) {
    if (row.host != kPublicGithubHost) continue;
    // Collected before the candidate test, so the closing message also names accounts that were
    // passed over.
    logins.push_back(row.login);
    const bool candidate = excluded ? row.login != *excluded : !row.active;
    if (!candidate) continue;
    if (auto account = gh_account_token(tools, row.host, row.login)) {
      candidates.push_back(std::move(*account));
    }
  }
  for (const GhAccount& candidate : candidates) {
    auto result = run_gh_with_workspace_account(env, tools, project, args, candidate);
    // Only an access error moves on to the next candidate. Success and a failure of another kind
    // both end the search, and the account is remembered in either case.
    if (!result && is_repository_access_error(result.error().text())) continue;
    if (auto url = origin_remote_url(tools, project)) {
      repo_account_cache().put(*url, {candidate.host, candidate.login});
    }
    return result;
  }
  // With no account to name, gh's own first error says more than the message below.
  if (logins.empty()) return first;
  std::string joined;
  for (const auto& login : logins) joined += (joined.empty() ? "" : ", ") + login;
  return fail(
      fmt::format("None of the GitHub CLI accounts ({}) can see {}. Sign in to one that "
                  "can with `gh auth login`.",
                  joined, repository_label(origin_remote_url(tools, project))));
}

// There are three outcomes: an error, an account, or a successful but empty optional for the
// personal workspace without a connection, meaning there is no account to supply.
Result<std::optional<RemoteGitAccount>> git_remote_account(const WorkspaceEnv& env,
                                                           const GithubTools& tools,
                                                           const std::string& working_dir) {
  const std::string id = QV_TRY(workspace_for_path(env, working_dir));
  const Workspace workspace = QV_TRY(find_workspace(env, id));
  if (!workspace.github) {
    if (id == kPersonalWorkspaceId) return std::optional<RemoteGitAccount>();
    return fail(std::string(kConnectGithubForGit));
  }
  const std::string& host = workspace.github->host;
  // A missing origin counts as a mismatch as well, and the token is read only after this check.
  if (resolve_ssh_host(tools, working_dir) != host) return fail(std::string(kGitHostMismatch));
  auto token = QV_TRY(workspace_credentials(env, id, "github@" + host));
  if (!token) return fail(std::string(kReconnectGithub));
  return std::optional<RemoteGitAccount>(RemoteGitAccount{host, std::move(*token)});
}

}  // namespace quorvel::projects
