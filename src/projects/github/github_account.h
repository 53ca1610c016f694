// The GitHub account a workspace's `gh` and remote `git` work use, and the
// `gh`, `git` and `ssh` plumbing shared by the GitHub features: the origin
// URL of a project (cached for 10 s), its host with SSH aliases resolved by
// `ssh -G` (cached), the plain `gh` runner, the account list and tokens
// that `gh` 2.23 gives, and the environment that points a `gh` child at
// one account. Tokens are never cached, logged or put in an argument.
//
// `gh` 2.23 (Debian's) lists its sign-ins only in the plain output of
// `gh auth status` and has one account per host, whose token
// `gh auth token --hostname` prints; those are the forms read here.
//
// Threads: any; the runs block the calling thread until the child ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/result.h"
#include "platform/process/command.h"
#include "platform/process/run.h"
#include "projects/workspaces/workspace_registry.h"

namespace quorvel::projects {

inline constexpr std::string_view kPublicGithubHost = "github.com";
inline constexpr std::string_view kInstallGithubCli = "Install GitHub CLI first.";
inline constexpr std::string_view kGithubCliTimedOut = "GitHub CLI did not answer in time";
inline constexpr std::string_view kConnectGithubFirst =
    "Connect GitHub in this workspace's settings first.";
inline constexpr std::string_view kGithubHostMismatch =
    "This GitHub host does not match the workspace connection.";
inline constexpr std::string_view kOriginHostMismatch =
    "The repository's origin host does not match this workspace's GitHub connection.";
inline constexpr std::string_view kReconnectGithub = "Reconnect GitHub for this workspace.";
inline constexpr std::string_view kGithubCliNotFound = "GitHub CLI (gh) not found.";

// An account with its token; built at run time, never stored.
struct GhAccount {
  std::string host;
  std::string login;
  std::string token;
};

// One signed-in account as `gh` reports it.
struct GhCliAccount {
  std::string host;
  std::string login;
  bool active = false;
  friend bool operator==(const GhCliAccount&, const GhCliAccount&) = default;
};

constexpr auto json_schema(json::For<GhCliAccount>) {
  return json::record<GhCliAccount>("GhCliAccount", json::required("host", &GhCliAccount::host),
                                    json::required("login", &GhCliAccount::login),
                                    json::required("active", &GhCliAccount::active));
}

// Where the programs come from. Unset members mean the search path.
struct GithubTools {
  std::function<std::optional<std::filesystem::path>()> gh_binary;
  std::string ssh_program = "ssh";
  std::string git_program = "git";
  // The origin URL cache's ten seconds.
  std::shared_ptr<const Clock> clock = SystemClock::instance();
};
GithubTools default_github_tools();
void set_default_github_tools(GithubTools tools);
// The `gh` to run, or none when it is not installed.
std::optional<std::filesystem::path> gh_program(const GithubTools& tools);

// `gh` with the user's own configuration, the inherited token variables
// removed and prompts off, within 20 s; any exit status is an output.
Result<process::Output> run_gh_cli(const GithubTools& tools, const std::vector<std::string>& args);

// The accounts of `gh auth status`'s plain output (either stream), hosts in
// byte order; only "Logged in to {host} as {login}" lines count, and each is
// its host's active account.
std::vector<GhCliAccount> parse_gh_auth_status(std::string_view output);
// The signed-in accounts, from `gh auth status` (optionally for one host).
Result<std::vector<GhCliAccount>> gh_cli_accounts(const GithubTools& tools,
                                                  const std::optional<std::string>& host);

// The account with its token, when `gh` is signed in as `login` on `host`.
std::optional<GhAccount> gh_account_token(const GithubTools& tools, const std::string& host,
                                          const std::string& login);

// "could not resolve to a repository" or "saml enforcement", in any case.
bool is_repository_access_error(std::string_view error);

// Points a `gh` child at one account and configuration directory.
void apply_gh_account_env(process::Command& command, const std::string& host,
                          const std::string& token, const std::filesystem::path& config_dir);

// `git` with these arguments run on the project's own repository: the
// repository variables the application inherited removed, prompts off and
// optional locks not taken.
process::Command project_git_command(const GithubTools& tools, const std::string& project,
                                     const std::vector<std::string>& args);

// The trimmed URL of the remote "origin"; none when git fails or is slow.
std::optional<std::string> origin_remote_url(const GithubTools& tools, const std::string& project);

// The "hostname" of `ssh -G`'s output, lower-cased.
std::optional<std::string> parse_ssh_hostname(std::string_view output);
// Whether a host text may be given to `ssh` at all: letters, digits, "."
// and "-" (or a bracketed IPv6 literal), never starting with "-".
bool is_safe_ssh_host(std::string_view host);
// The lower-cased host of the origin, an SSH alias resolved.
std::optional<std::string> resolve_ssh_host(const GithubTools& tools, const std::string& project);

// "owner/name" of the origin, or "this repository".
std::string repository_label(const std::optional<std::string>& origin);

// Runs `gh` in the project with `account`, or else with the workspace's
// connection (the personal workspace without one: the user's own `gh`).
Result<std::string> run_gh_with_workspace_account(const WorkspaceEnv& env, const GithubTools& tools,
                                                  const std::string& project,
                                                  const std::vector<std::string>& args,
                                                  const std::optional<GhAccount>& account);

// Every `gh` run on behalf of a project: the workspace's account, or in the
// personal workspace without a connection the account that can see the
// repository, remembered per origin.
Result<std::string> run_gh_in_project(const WorkspaceEnv& env, const GithubTools& tools,
                                      const std::string& project,
                                      const std::vector<std::string>& args);

// A `gh` run that changes something on GitHub: it never tries the user's
// other accounts. Where the account is the user's choice, a read first
// finds the one that can see the repository, and the change runs with it.
Result<std::string> run_gh_change_in_project(const WorkspaceEnv& env, const GithubTools& tools,
                                             const std::string& project,
                                             const std::vector<std::string>& args);

// What a remote `git` verb of a project needs: nothing (the user's own
// set-up), or the connected host and its token.
struct RemoteGitAccount {
  std::string host;
  std::string token;
};
inline constexpr std::string_view kConnectGithubForGit =
    "Connect GitHub in this workspace before using remote Git operations.";
inline constexpr std::string_view kGitHostMismatch =
    "The remote Git host does not match the workspace connection.";
Result<std::optional<RemoteGitAccount>> git_remote_account(const WorkspaceEnv& env,
                                                           const GithubTools& tools,
                                                           const std::string& working_dir);

}  // namespace quorvel::projects
