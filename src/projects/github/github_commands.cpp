/*
 * Connects a workspace to one `gh` sign-in, disconnects it again, and registers the commands for
 * this, for listing the accounts and for a project's pull requests. A connection reads the
 * workspace's revision, takes the host's token from `gh`, matches the login, asks GitHub whom the
 * token belongs to, and only then saves. The registry lock is taken for the save alone, so the
 * save compares the revision read at the start to notice a change made while `gh` was running.
 */
#include "projects/github/github_commands.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json_codec.h"
#include "base/text.h"
#include "projects/workspaces/workspace_commands.h"
#include "projects/workspaces/workspace_lookups.h"
#include "projects/workspaces/workspace_storage.h"

namespace quorvel::projects {
namespace fs = std::filesystem;
namespace {

using Json = nlohmann::ordered_json;
// Bounds the identity request only; the token and account reads go through run_gh_cli, which has
// its own limit.
constexpr std::chrono::seconds kVerifyLimit{20};

// The key holds the host but not the login, so connecting a second login on the same host replaces
// the first one's token.
std::string github_key_name(std::string_view host) { return "github@" + std::string(host); }

// Refuses an empty login and one with a space, dot or slash. Case is left alone, because the later
// match against `gh`'s accounts is exact.
bool is_login(std::string_view login) {
  return !login.empty() && std::ranges::all_of(login, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
  });
}

// Accepts dotted names whose parts are all non-empty: "ghe.example.com" passes as "ghe",
// "example", "com", while "localhost" has no dot, "github.com." ends in an empty part, and
// "github.com:443" fails on the colon.
bool is_host(std::string_view host) {
  if (host.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    // For the last part `dot` is npos, and substr cuts the oversized length down to what is left.
    const std::string_view part = host.substr(start, dot - start);
    if (part.empty() ||
        !std::ranges::all_of(part, [](unsigned char c) { return std::isalnum(c) || c == '-'; })) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The identity GitHub reports for `token`, asked with a configuration
// directory of the workspace's own.
Result<GithubIdentity> verified_identity(const GithubTools& tools, const fs::path& config_dir,
                                         const std::string& host, const std::string& login,
                                         const std::string& token) {
  const auto program = gh_program(tools);
  if (!program) return fail(std::string(kInstallGithubCli));
  process::Command command(program->string());
  // With no standard input the child cannot sit waiting for an answer nobody will type.
  command.args({"api", "--hostname", host, "user"}).standard_input(process::Stdio::null);
  apply_gh_account_env(command, host, token, config_dir);
  command.env("GH_PROMPT_DISABLED", "1");
  auto output = process::run(std::move(command), {.time_limit = kVerifyLimit});
  if (!output) return fail(output.error().text());
  // Tested before the exit status, so that a slow answer is not reported as a refused sign-in.
  if (output->timed_out) return fail("GitHub verification timed out");
  if (!output->status.success()) {
    return fail(fmt::format(
        "GitHub refused {}'s sign-in. Run `gh auth refresh` in a terminal, then try again.",
        login));
  }
  json::QuietInput quiet;
  auto answer = json::read<Json>(output->standard_output);
  if (!answer) return fail(answer.error().text());
  if (!answer->is_object() || !answer->contains("login") || !(*answer)["login"].is_string()) {
    return fail("GitHub did not return an account identity");
  }
  // The login stored is the one GitHub answered with, not the one asked for; the `login` argument
  // serves only the refusal message above.
  GithubIdentity identity{host, (*answer)["login"].get<std::string>(), std::nullopt};
  // The avatar is optional: when it is missing or null the identity is still good and the field
  // stays unset.
  if (answer->contains("avatar_url") && (*answer)["avatar_url"].is_string()) {
    identity.avatar_url = (*answer)["avatar_url"].get<std::string>();
  }
  return identity;
}

}  // namespace

// Builds the new credentials and the new record in memory first, then writes both in one step. A
// token means connect and no token means disconnect; callers pass identity and token together or
// neither.
Result<void> save_workspace_github(const WorkspaceEnv& env, std::string_view workspace_id,
                                   std::optional<std::uint64_t> expected_revision,
                                   const std::optional<GithubIdentity>& identity,
                                   const std::optional<std::string>& token) {
  // Held from the load to the save, so the revision test and the write see the same registry.
  std::lock_guard hold(workspace_registry_lock());
  WorkspaceRegistry registry = QV_TRY(load_workspace_registry(env));
  // Points into `registry`, so the edits below through `workspace` are what
  // save_workspace_registry writes.
  Workspace* workspace = find_in(registry, workspace_id);
  if (!workspace) return fail(std::string(kUnknownWorkspace));
  if (expected_revision && *expected_revision != workspace->revision) {
    return fail("Workspace settings changed during verification. Retry the connection.");
  }
  const fs::path path = QV_TRY(credentials_path(env, workspace_id));
  const WorkspaceCredentials before = QV_TRY(read_workspace_credentials(path));
  const std::optional<std::string> former =
      workspace->github ? std::optional(workspace->github->host) : std::nullopt;
  // A disconnect brings no identity, so the key to remove comes from the host connected until now.
  const std::string name = github_key_name(identity ? identity->host : former.value_or(""));
  WorkspaceCredentials after = before;
  if (token) {
    after[name] = *token;
    // The former host's token is of no use once another host is connected.
    if (former && github_key_name(*former) != name) after.erase(github_key_name(*former));
  } else {
    after.erase(name);
  }
  workspace->github = identity;
  // Every save counts, a disconnect too, so a connection still being verified against the older
  // revision is refused when it tries to save.
  workspace->revision += 1;
  // The registry save is handed in as a step of the credentials rewrite, which lets a failure
  // there undo the credentials change.
  return rewrite_credentials_around(path, before, after, [&]() -> Result<void> {
    const fs::path file = QV_TRY(workspaces_json_path(env));
    return save_workspace_registry(file, registry);
  });
}

Result<WorkspaceRegistry> connect_workspace_github(const WorkspaceEnv& env,
                                                   const GithubTools& tools,
                                                   std::string_view workspace_id,
                                                   std::string_view host_in,
                                                   std::string_view login_in) {
  // A snapshot taken before the `gh` runs; its revision is what the save checks. If it reads 7
  // here and another save makes it 8 meanwhile, this connection fails and has to be retried.
  const Workspace workspace = QV_TRY(find_workspace(env, workspace_id));
  // The host is lower-cased because it becomes part of the credentials key and is compared exactly
  // with the accounts below.
  const std::string host = ascii_lower(text::trim(host_in));
  const std::string login(text::trim(login_in));
  if (!is_login(login) || !is_host(host)) return fail(std::string(kChooseGithubAccount));
  const process::Output token_output =
      QV_TRY(run_gh_cli(tools, {"auth", "token", "--hostname", host}));
  const std::string token(text::trim(text::to_valid_utf8(token_output.standard_output)));
  // gh 2.23 keeps one account per host: the token is the login's only when
  // that login is the one signed in there.
  bool signed_in = false;
  // run_gh_cli hands back a non-zero exit as ordinary output, so the status has to be tested here.
  // Without a token the account list is not even asked for, and the sign-in message follows.
  if (token_output.status.success() && !token.empty()) {
    const auto accounts = QV_TRY(gh_cli_accounts(tools, host));
    signed_in = std::ranges::any_of(
        accounts, [&](const GhCliAccount& a) { return a.host == host && a.login == login; });
  }
  if (!signed_in) {
    return fail(fmt::format(
        "GitHub CLI is not signed in as {} on {}. Run `gh auth login` in a terminal, then try "
        "again.",
        login, host));
  }
  const fs::path storage = QV_TRY(workspace_storage_dir(env, workspace_id));
  // The private `gh` directory lies in the workspace's own storage, which keeps the check apart
  // from the user's `gh` configuration.
  const GithubIdentity identity =
      QV_TRY(verified_identity(tools, storage / "gh", host, login, token));
  QV_TRY_VOID(save_workspace_github(env, workspace_id, workspace.revision, identity, token));
  // Read again after the lock is released, so the reply may already hold a later change by another
  // task.
  return load_workspace_registry(env);
}

// The handlers keep their own copies of the environment and tools, so they may outlive this call.
void add_github_commands(std::vector<command::Command>& commands, WorkspaceEnv env_in,
                         std::optional<GithubTools> tools_in) {
  constexpr auto kTask = command::CommandKind::kAsynchronous;
  namespace arg = command::arg;
  // Evaluated on each run, so a later set_default_github_tools also reaches commands registered
  // earlier.
  const auto tools = [tools_in] { return tools_in ? *tools_in : default_github_tools(); };
  commands.push_back(command::make_command(
      "github_cli_accounts", kTask,
      [tools]() -> Result<std::vector<GhCliAccount>> { return gh_cli_accounts(tools(), {}); }));
  commands.push_back(command::make_command(
      "connect_workspace_github", kTask,
      [env_in, tools](std::string id, std::string host, std::string login) {
        return connect_workspace_github(resolved_workspace_env(env_in), tools(), id, host, login);
      },
      arg::text("workspaceId"), arg::text("host"), arg::text("login")));
  commands.push_back(command::make_command(
      "disconnect_workspace_github", kTask,
      [env_in](std::string id) -> Result<WorkspaceRegistry> {
        const WorkspaceEnv env = resolved_workspace_env(env_in);
        // No revision is given: a disconnect goes through whatever changed in the meantime.
        QV_TRY_VOID(save_workspace_github(env, id, std::nullopt, std::nullopt, std::nullopt));
        return load_workspace_registry(env);
      },
      arg::text("workspaceId")));
}

void add_pull_request_commands(std::vector<command::Command>& commands, WorkspaceEnv env_in,
                               std::optional<GithubTools> tools_in) {
  namespace arg = command::arg;
  commands.push_back(command::make_command(
      "project_pull_requests", command::CommandKind::kAsynchronous,
      [env_in, tools_in](std::string project, std::string state, std::string search,
                         std::optional<std::string> cursor) {
        // Chosen inside the handler for the same reason as in add_github_commands: the defaults
        // may be replaced after registration.
        const GithubTools tools = tools_in ? *tools_in : default_github_tools();
        return project_pull_requests(resolved_workspace_env(env_in), tools, project, state, search,
                                     cursor);
      },
      arg::text("projectPath"), arg::text("state"), arg::text("search"),
      arg::optional_text("cursor")));
}

}  // namespace quorvel::projects
