/*
 * Exercises the GitHub support from plain text parsing up to commands dispatched through a command
 * table. The parsing tests pass strings straight in; the fixture tests use real git repositories
 * with a fake gh and a fake ssh, whose logs show what ran and with which arguments and
 * environment. The state file decides what the fake gh answers, so it has to be written before the
 * call it is meant for. Many cases compare the number of logged gh calls as well as the reply,
 * because a refusal that comes before gh runs is part of the expected behaviour.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/reply_box.h"
#include "base/ids.h"
#include "github_fixture.h"
#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"
#include "projects/github/github_account.h"
#include "projects/github/github_commands.h"
#include "projects/github/origin_remote.h"
#include "projects/github/project_activity.h"
#include "projects/project_registry.h"
#include "projects/workspaces/workspace_commands.h"
#include "projects/workspaces/workspace_lookups.h"
#include "projects/workspaces/workspace_storage.h"

namespace quorvel::projects {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(GithubParsing, TheStatusOf223GivesOneActiveAccountPerHost) {
  // The third host reports only a failed sign-in and must give no entry. The parenthesis after a
  // login, whether a file or a variable name, is not part of the login, and the result keeps the
  // order of the text.
  const std::string status =
      "ghe.example.com\n"
      "  \u2713 Logged in to ghe.example.com as Worker-2 (/home/u/.config/gh/hosts.yml)\n"
      "  \u2713 Token: gho_***\n"
      "github.com\n"
      "  \u2713 Logged in to github.com as octo (GH_TOKEN)\n"
      "  \u2713 Git operations for github.com configured to use ssh protocol.\n"
      "other.example.com\n"
      "  X other.example.com: authentication failed\n"
      "  - The other.example.com token in /home/u/.config/gh/hosts.yml is no longer valid.\n";
  EXPECT_EQ(parse_gh_auth_status(status),
            (std::vector<GhCliAccount>{{"ghe.example.com", "Worker-2", true},
                                       {"github.com", "octo", true}}));
  EXPECT_TRUE(parse_gh_auth_status("").empty());
  EXPECT_TRUE(parse_gh_auth_status("You are not logged into any GitHub hosts.").empty());
}

TEST(GithubParsing, HostsLabelsAndErrors) {
  const struct {
    std::string output;
    std::optional<std::string> host;
  } ssh[] = {
      {"user git\nhostname GitHub.com\r\nport 22\n", "github.com"},
      {"HostName github.com\n", std::nullopt},
      {"hostname \n", std::nullopt},
      {"hostnamex y\nhostname z\n", "z"},
  };
  for (const auto& c : ssh) EXPECT_EQ(parse_ssh_hostname(c.output), c.host) << c.output;

  for (const char* safe : {"github.com", "gh-alias", "10.0.0.1", "[::1]"})
    EXPECT_TRUE(is_safe_ssh_host(safe)) << safe;
  // A host with a leading dash could be taken for an option by ssh. Brackets are accepted around
  // an IPv6 address such as `[::1]` but not around a plain name.
  for (const char* unsafe : {"-oProxyCommand=touch /tmp/x", "", "a b", "a;b", "[x]", "a=b"})
    EXPECT_FALSE(is_safe_ssh_host(unsafe)) << unsafe;

  const struct {
    std::optional<std::string> origin;
    std::string label;
  } labels[] = {
      {"git@github.com:Owner/Name.git", "Owner/Name"},
      {"https://github.com/owner/name/", "owner/name"},
      {"https://github.com/a/b/c", "this repository"},
      {"ssh://git@github.com/o/n.git", "o/n"},
      {"git@github.com", "this repository"},
      {"https://github.com/.git", "this repository"},
      {std::nullopt, "this repository"},
  };
  for (const auto& c : labels) EXPECT_EQ(repository_label(c.origin), c.label);

  // The known phrases are found inside longer messages and in any letter case; a server error such
  // as 502 says nothing about access.
  EXPECT_TRUE(is_repository_access_error("GraphQL: Could Not Resolve To A Repository with x"));
  EXPECT_TRUE(is_repository_access_error("Resource protected by SAML ENFORCEMENT"));
  EXPECT_FALSE(is_repository_access_error("HTTP 502"));
}

TEST_F(GithubTest, TheOriginHostIsResolvedAndNothingUnsafeReachesSsh) {
  const std::string https = project("https://GitHub.com/o/n.git", "personal");
  const std::string alias = project("git@gh-alias:o/n.git", "personal");
  const std::string upper = project("ssh://git@GH-ALIAS/o/n.git", "personal");
  const std::string hostile = project("git@-oProxyCommand=touch /tmp/x:o/n", "personal");
  // The host comes back in lower case, whatever the origin's spelling.
  EXPECT_EQ(resolve_ssh_host(tools_, https), "github.com");
  EXPECT_EQ(ssh_log(), "");  // an HTTPS origin never runs ssh
  EXPECT_EQ(resolve_ssh_host(tools_, alias), "github.com");
  // `GH-ALIAS` is lower-cased before the lookup, so it shares the entry of `gh-alias` and the log
  // still holds a single line.
  EXPECT_EQ(resolve_ssh_host(tools_, upper), "github.com");  // the alias is cached
  EXPECT_EQ(ssh_log(), "-G -- gh-alias\n");
  // The host is still returned as text, in lower case, but the unchanged log below shows that ssh
  // was not started with it.
  EXPECT_EQ(resolve_ssh_host(tools_, hostile), "-oproxycommand=touch /tmp/x");
  EXPECT_EQ(ssh_log(), "-G -- gh-alias\n");
  EXPECT_EQ(resolve_ssh_host(tools_, repos_.path().string()), std::nullopt);  // not a repository
}

TEST_F(GithubTest, TheOriginUrlIsReadAgainTenSecondsAfterItWasRead) {
  auto clock = std::make_shared<ManualClock>();
  // The manual clock must be in place before the first read, since the age of the stored URL is
  // measured from that read.
  tools_.clock = clock;
  const std::string repo = project("https://github.com/o/old.git", "personal");
  EXPECT_EQ(origin_remote_url(tools_, repo), "https://github.com/o/old.git");
  quorvel::testing::git(repo, {"remote", "set-url", "origin", "https://github.com/o/new.git"});
  // At 9999 ms the old URL is still served although git already has the new one; one more
  // millisecond makes 10000 and the URL is read again. The limit itself therefore counts as
  // expired.
  clock->advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(origin_remote_url(tools_, repo), "https://github.com/o/old.git");
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(origin_remote_url(tools_, repo), "https://github.com/o/new.git");
}

// An application started from inside another repository (a hook, a
// terminal in a worktree) hands git variables down; the origin is still the
// project's.
TEST_F(GithubTest, TheOriginIsReadFromTheProjectWhateverGitVariablesWereInherited) {
  // Both repositories are created before the variables are set, so that their set-up does not run
  // under them. If GIT_DIR leaked through, the answer would be other.git instead of mine.git.
  const std::string other = project("https://github.com/o/other.git", "personal");
  const std::string repo = project("https://github.com/o/mine.git", "personal");
  const std::map<std::string, std::string> inherited = {
      {"GIT_DIR", other + "/.git"},
      {"GIT_COMMON_DIR", other + "/.git"},
      {"GIT_OBJECT_DIRECTORY", other + "/.git/objects"},
      {"GIT_ALTERNATE_OBJECT_DIRECTORIES", other + "/.git/objects"},
      {"GIT_NAMESPACE", "elsewhere"},
      {"GIT_TERMINAL_PROMPT", "1"},
  };
  for (const auto& [name, value] : inherited) setenv(name.c_str(), value.c_str(), 1);
  const fs::path seen = bin_.path() / "git-env";
  tools_.git_program = (bin_.path() / "git").string();
  const std::string names =
      "GIT_DIR|GIT_COMMON_DIR|GIT_OBJECT_DIRECTORY|GIT_ALTERNATE_OBJECT_DIRECTORIES|"
      "GIT_NAMESPACE|GIT_TERMINAL_PROMPT|GIT_OPTIONAL_LOCKS";
  // This wrapper writes the listed variables it received to a file and then hands over to the real
  // git. Each run overwrites the file, so it shows the latest run only; sorting makes the text
  // comparable.
  quorvel::testing::write_file(bin_.path() / "git", "#!/bin/sh\nenv | grep -E '^(" + names +
                                                        ")=' | sort > " + seen.string() +
                                                        "\nexec git \"$@\"\n");
  fs::permissions(bin_.path() / "git", fs::perms::owner_all);
  const auto url = origin_remote_url(tools_, repo);
  // Has to be read before the next call, which runs the wrapper again and replaces the file.
  const std::string origin_env = quorvel::testing::read_file(seen);
  // The pull request commands' look at the remotes runs the same way.
  const auto remotes = require_github_remote(tools_, repo);
  // The variables belong to the whole process, so they go before the checks and cannot reach later
  // tests.
  for (const auto& [name, value] : inherited) unsetenv(name.c_str());
  EXPECT_EQ(url, "https://github.com/o/mine.git");
  // The variables that point at another repository are gone, and the inherited GIT_TERMINAL_PROMPT
  // of 1 has become 0, so git cannot stop to ask for a password.
  EXPECT_EQ(origin_env, "GIT_OPTIONAL_LOCKS=0\nGIT_TERMINAL_PROMPT=0\n");
  EXPECT_TRUE(remotes.has_value());
  EXPECT_EQ(quorvel::testing::read_file(seen), origin_env);
}

TEST_F(GithubTest, ConnectingStoresGithubsIdentityAndTheTokenOnlyInTheCredentials) {
  write_workspaces();
  std::vector<command::Command> commands;
  add_github_commands(commands, env_, tools_);
  auto table = *command::CommandTable::build(std::move(commands));
  shell::NullApp app{shell::ShellSettings{}};
  // Dispatches one command and waits for its single reply, which may arrive after dispatch has
  // returned. EXPECT is used because ASSERT only works in functions that return void.
  const auto call = [&](const std::string& name, const Json& args) {
    quorvel::testing::ReplyBox box;
    EXPECT_TRUE(table.dispatch(quorvel::testing::make_call(name, args, &app, box.reply())));
    EXPECT_TRUE(box.wait_for(1));
    return box.replies().at(0).value;
  };
  auto accounts = call("github_cli_accounts", Json::object());
  ASSERT_TRUE(accounts.ok) << accounts.text;
  EXPECT_EQ(accounts.text, R"([{"host":"github.com","login":"octo","active":true}])");

  const auto connect = [&](const std::string& host, const std::string& login) {
    return call("connect_workspace_github",
                {{"workspaceId", team_}, {"host", host}, {"login", login}});
  };
  // Compared again after the loop: the malformed hosts and logins must be turned down on their
  // form alone, without a gh process.
  const std::size_t before = gh_calls().size();
  for (const auto& [host, login] :
       std::vector<std::pair<std::string, std::string>>{{"localhost", "octo"},
                                                        {"github..com", "octo"},
                                                        {".github.com", "octo"},
                                                        {"github.com", "oc to"},
                                                        {"github.com", "o.cto"},
                                                        {"github.com", ""}}) {
    EXPECT_EQ(connect(host, login).text, kChooseGithubAccount) << host << " " << login;
  }
  EXPECT_EQ(gh_calls().size(), before);  // refused before gh ran
  // Well formed but not among gh's accounts, so the refusal names the login and host and tells the
  // user how to sign in.
  EXPECT_EQ(connect("github.com", "someone").text,
            "GitHub CLI is not signed in as someone on github.com. Run `gh auth login` in a "
            "terminal, then try again.");

  // The spaces and capitals check that host and login are trimmed and the host lower-cased before
  // they are compared with gh's accounts.
  auto connected = connect("  GitHub.COM ", " octo ");
  ASSERT_TRUE(connected.ok) << connected.text;
  // The reply goes back to the caller, so the token must not appear in it.
  EXPECT_EQ(connected.text.find("gho_1"), std::string::npos);
  const Json record = team_record();
  // `Octo` and the avatar come from GitHub's answer about the token's user, not from the `octo`
  // that was typed.
  EXPECT_EQ(record["github"].dump(),
            R"({"host":"github.com","login":"Octo","avatarUrl":"https://a/1"})");
  // The fixture writes revision 2, and a successful connection adds one.
  EXPECT_EQ(record["revision"], 3);
  // The token is stored under `github@` plus the host. The whole map is compared, so an extra
  // entry would fail too.
  EXPECT_EQ(read_workspace_credentials(team_credentials()).value(),
            (WorkspaceCredentials{{"github@github.com", "gho_1"}}));
  // The last call is the one that asked GitHub who the token belongs to. The token travels in the
  // environment and is absent from the arguments, and gh gets a configuration folder of the
  // workspace's own.
  const Json verify = gh_calls().back();
  EXPECT_EQ(verify["args"], Json::parse(R"(["api","--hostname","github.com","user"])"));
  EXPECT_EQ(verify["env"]["GH_TOKEN"], "gho_1");
  EXPECT_EQ(verify["env"]["GH_CONFIG_DIR"], (dir() / "workspaces" / team_ / "gh").string());

  // Another host: the former host's token goes in the same write.
  set_state(Json{{"hosts", {{"ghe.example.com", {{"login", "w2"}, {"token", "ghe_2"}}}}},
                 {"users", {{"ghe_2", {{"login", "w2"}, {"avatar_url", nullptr}}}}}});
  ASSERT_TRUE(connect("ghe.example.com", "w2").ok);
  // A user without an avatar is stored with an explicit null rather than a missing member.
  EXPECT_EQ(team_record()["github"].dump(),
            R"({"host":"ghe.example.com","login":"w2","avatarUrl":null})");
  // Only the new host's token is left; the entry for github.com must be gone.
  EXPECT_EQ(read_workspace_credentials(team_credentials()).value(),
            (WorkspaceCredentials{{"github@ghe.example.com", "ghe_2"}}));
  // gh reads tokens for hosts other than github.com from GH_ENTERPRISE_TOKEN, so GH_TOKEN would
  // not do here.
  EXPECT_EQ(gh_calls().back()["env"]["GH_ENTERPRISE_TOKEN"], "ghe_2");

  // A token GitHub refuses.
  set_state(Json{{"hosts", {{"github.com", {{"login", "octo"}, {"token", "gho_dead"}}}}}});
  // The state lists an account with this token but no user for it, so the account is found and the
  // check of its identity fails.
  EXPECT_EQ(connect("github.com", "octo").text,
            "GitHub refused octo's sign-in. Run `gh auth refresh` in a terminal, then try again.");
  // Two successful connections took the revision from 2 to 4; the refused one must not add to it.
  EXPECT_EQ(team_record()["revision"], 4);

  // Disconnecting clears both halves, the identity in the registry and the token in the
  // credentials, and counts as a change.
  ASSERT_TRUE(call("disconnect_workspace_github", {{"workspaceId", team_}}).ok);
  EXPECT_TRUE(team_record()["github"].is_null());
  EXPECT_EQ(team_record()["revision"], 5);
  EXPECT_TRUE(read_workspace_credentials(team_credentials()).value().empty());
  // Disconnecting a workspace that has no connection succeeds as well and still raises the
  // revision, from 5 to 6.
  ASSERT_TRUE(call("disconnect_workspace_github", {{"workspaceId", team_}}).ok);
  EXPECT_EQ(team_record()["revision"], 6);
  EXPECT_EQ(call("disconnect_workspace_github", {{"workspaceId", uuid_v7()}}).text,
            kUnknownWorkspace);
}

TEST_F(GithubTest, AChangeDuringTheVerificationWins) {
  write_workspaces();
  // The caller passes revision 1 while the registry holds 2, as if the workspace had been edited
  // while gh was being asked. The save must then be refused.
  EXPECT_EQ(
      save_workspace_github(env_, team_, 1, GithubIdentity{"github.com", "o", {}}, std::string("t"))
          .error()
          .text(),
      "Workspace settings changed during verification. Retry the connection.");
  // A refused save must leave no token behind, so the revision has to be checked before the
  // credentials are written.
  EXPECT_FALSE(fs::exists(team_credentials()));
}

TEST_F(GithubTest, RemoteGitUsesOnlyTheWorkspacesAccount) {
  const std::string mine = project("git@github.com:o/n.git", "personal");
  const std::string team = project("git@gh-alias:o/n.git", team_);
  const std::string elsewhere = project("https://gitlab.example.com/o/n.git", team_);
  // Folds the three possible results into one text: an error's message, `own set-up` for an empty
  // account, meaning git is left to the user's configuration, or the host and token to use.
  const auto outcome = [&](const std::string& dir) -> std::string {
    auto account = git_remote_account(env_, tools_, dir);
    if (!account) return account.error().text();
    return *account ? (*account)->host + " " + (*account)->token : "own set-up";
  };
  // Personal without a connection falls back to the user's own set-up, whereas the team workspace
  // below is refused in the same situation.
  EXPECT_EQ(outcome(mine), "own set-up");
  EXPECT_EQ(outcome(team), kConnectGithubForGit);
  // Written after the projects, because creating a project resets the connections. There is an
  // identity now but no stored token, which asks for a reconnect rather than a first connection.
  write_workspaces(Json{{"host", "github.com"}, {"login", "Octo"}});
  EXPECT_EQ(outcome(team), kReconnectGithub);
  fs::create_directories(team_credentials().parent_path());
  ASSERT_TRUE(write_workspace_credentials(team_credentials(), {{"github@github.com", "gho_9"}}));
  // The origin names gh-alias, so it has to be resolved through ssh to github.com before it can
  // match the connection.
  EXPECT_EQ(outcome(team), "github.com gho_9");
  // The same workspace and token, but the origin is on another host, so the token is withheld and
  // the mismatch reported.
  EXPECT_EQ(outcome(elsewhere), kGitHostMismatch);
}

TEST_F(GithubTest, PersonalWithoutConnectionKeepsTheInheritedTokensAndNoGhComesFirst) {
  const std::string team = project("https://github.com/o/n.git", team_);
  const std::string mine = project("git@github.com:Owner/Name.git", "personal");
  setenv("GH_TOKEN", "gho_inherited", 1);
  setenv("GITHUB_TOKEN", "ghp_inherited", 1);
  auto ran = run_gh_with_workspace_account(env_, tools_, mine, {"repo", "view"}, std::nullopt);
  // Cleared before the assertions, since a failing ASSERT leaves the test at once and the
  // variables would stay set for later ones.
  unsetenv("GH_TOKEN");
  unsetenv("GITHUB_TOKEN");
  // gh ran (the fake's refusal of that token is beside the point here).
  EXPECT_FALSE(ran);
  ASSERT_FALSE(gh_calls().empty());
  const Json env = gh_calls().back()["env"];
  EXPECT_EQ(env["GH_TOKEN"], "gho_inherited");
  EXPECT_EQ(env["GITHUB_TOKEN"], "ghp_inherited");
  // Prompts are switched off even when the user's own tokens are kept, because nobody could answer
  // them.
  EXPECT_EQ(env["GH_PROMPT_DISABLED"], "1");
  EXPECT_FALSE(env.contains("GH_HOST"));

  // Without gh, every run names that first, before any workspace check.
  GithubTools no_gh = tools_;
  // An empty optional stands for gh not being found. The team project has no connection either, so
  // its result shows which of the two problems is reported first.
  no_gh.gh_binary = [] { return std::optional<fs::path>(); };
  for (const std::string& directory : {team, mine})
    EXPECT_EQ(
        run_gh_with_workspace_account(env_, no_gh, directory, {"pr"}, std::nullopt).error().text(),
        kGithubCliNotFound);
}

TEST_F(GithubTest, GhRunsWithTheWorkspaceConnectionAndFallsBackOnlyInPersonal) {
  const std::string team = project("https://github.com/o/n.git", team_);
  const std::string mine = project("git@github.com:Owner/Name.git", "personal");
  const std::vector<std::string> view{"repo", "view"};
  // A team workspace without a connection is refused, although the fake gh has an account that
  // could have been tried.
  EXPECT_EQ(run_gh_in_project(env_, tools_, team, view).error().text(), kConnectGithubFirst);

  write_workspaces(Json{{"host", "github.com"}, {"login", "Octo"}});
  fs::create_directories(team_credentials().parent_path());
  ASSERT_TRUE(write_workspace_credentials(team_credentials(), {{"github@github.com", "gho_team"}}));
  // Connected: gh's refusal comes back as it is, with no search for accounts.
  const std::size_t before = gh_calls().size();
  EXPECT_EQ(run_gh_in_project(env_, tools_, team, view).error().text(),
            "GraphQL: Could not resolve to a Repository with the name 'o/n'. (repository)");
  // Exactly one more call proves that no second account was tried after the refusal.
  ASSERT_EQ(gh_calls().size(), before + 1);
  EXPECT_EQ(gh_calls().back()["env"]["GH_TOKEN"], "gho_team");
  EXPECT_EQ(gh_calls().back()["env"]["GH_HOST"], "github.com");
  // The `--hostname` argument asks for a host other than the connected one, so the run is refused
  // instead of sending the workspace's token there.
  EXPECT_EQ(run_gh_in_project(env_, tools_, team, {"api", "--hostname", "ghe.example.com"})
                .error()
                .text(),
            kGithubHostMismatch);

  // Now only gho_team can see the repository: the team run succeeds, while personal, which has
  // gho_1 to try, runs out of accounts.
  set_state(Json{{"hosts", {{"github.com", {{"login", "octo"}, {"token", "gho_1"}}}}},
                 {"can_see", {"gho_team"}},
                 {"output", "seen\n"}});
  EXPECT_EQ(run_gh_in_project(env_, tools_, team, view).value(), "seen\n");
  // Personal: the only account cannot see the repository.
  EXPECT_EQ(run_gh_in_project(env_, tools_, mine, view).error().text(),
            "None of the GitHub CLI accounts (octo) can see Owner/Name. Sign in to one that can "
            "with `gh auth login`.");
  // Nothing asked gh 2.23 for what it does not have.
  for (const Json& call : gh_calls()) {
    for (const auto& arg : call["args"]) EXPECT_TRUE(arg != "--user" && arg != "--json") << call;
  }
}

TEST(PullRequestParts, RepositoryAddressesAndSearchTexts) {
  // Host, owner and name come back in lower case and query and fragment are ignored. Port 443 is
  // the https default and disappears, while 8443 or a user name is refused. Unlike in
  // repository_label, `.git` stays part of the name. `o%20x` has the right number of parts but is
  // no valid owner, hence the different refusal.
  const struct {
    std::string url;
    std::string outcome;  // "host owner name" or the refusal
  } urls[] = {
      {"https://GitHub.com/Owner/Repo", "github.com owner repo"},
      {"https://github.com/o/n/?tab=x#top", "github.com o n"},
      {"https://github.com:443/o/n.git", "github.com o n.git"},
      {"https://github.com:8443/o/n", std::string(kExpectedHttpsRepositoryUrl)},
      {"https://me@github.com/o/n", std::string(kExpectedHttpsRepositoryUrl)},
      {"http://github.com/o/n", std::string(kExpectedHttpsRepositoryUrl)},
      {"https://github.com/o/n/pulls", std::string(kExpectedHttpsRepositoryUrl)},
      {"https://github.com/o", std::string(kExpectedHttpsRepositoryUrl)},
      {"https://github.com/o%20x/n", std::string(kInvalidRepositoryIdentity)},
      {"https://localhost/o/n", std::string(kInvalidRepositoryIdentity)},
      {"https://github.com/../n", std::string(kExpectedHttpsRepositoryUrl)},
      {"", std::string(kInvalidRepositoryUrl)},
      {"not a url", std::string(kInvalidRepositoryUrl)},
  };
  for (const auto& c : urls) {
    auto identity = parse_github_repo_url(c.url);
    EXPECT_EQ(identity ? identity->host + " " + identity->owner + " " + identity->name
                       : identity.error().text(),
              c.outcome)
        << c.url;
  }

  const GithubRepoIdentity repo{"github.com", "o", "n"};
  // Blank search text adds no title filter, and spaces inside the text are kept. Quotes and
  // backslashes are escaped so the text stays one quoted phrase, and control characters are
  // dropped. Closed adds `is:unmerged`, since merged pull requests are closed too. States must
  // match exactly, so `Open` is refused.
  const struct {
    std::string state, search, outcome;
  } searches[] = {
      {"open", "", "repo:o/n is:pr is:open sort:updated-desc"},
      {"merged", "  \t ", "repo:o/n is:pr is:merged sort:updated-desc"},
      {"closed", " fix  bug ",
       "repo:o/n is:pr is:closed sort:updated-desc is:unmerged in:title \"fix  bug\""},
      {"open", "say \"hi\" \\ now\x01\u0085",
       "repo:o/n is:pr is:open sort:updated-desc in:title \"say \\\"hi\\\" \\\\ now\""},
      {"Open", "", std::string(kInvalidListFilter)},
  };
  for (const auto& c : searches) {
    auto text = build_pull_request_search(repo, c.state, c.search);
    EXPECT_EQ(text ? *text : text.error().text(), c.outcome) << c.state << c.search;
  }
  // The identity is checked here again, because it can be built by hand without going through the
  // URL parser; a slash in the owner would change the `repo:` filter.
  EXPECT_EQ(build_pull_request_search({"github.com", "o/x", "n"}, "open", "").error().text(),
            kInvalidRepositoryIdentity);
}

TEST(PullRequestParts, NodesAndCursors) {
  const GithubRepoIdentity repo{"github.com", "owner", "repo"};
  // `extra` is pasted into the object before its closing brace, so it has to start with a comma.
  const auto node = [](const std::string& extra) {
    return Json::parse(R"({"number":7,"url":"https://github.com/Owner/Repo/pull/7")" + extra + "}");
  };
  auto full = read_pull_request_node(
      node(R"(,"title":"T","state":"OPEN","isDraft":true,"author":{"login":"ada"},)"
           R"("baseRefName":"main","headRefName":"f","updatedAt":"2026-01-02T03:04:05Z")"),
      repo);
  ASSERT_TRUE(full) << full.error().text();
  // The URL in the row is in lower case although the node says `Owner/Repo`: it follows the
  // repository's identity and the number, not the node's spelling.
  EXPECT_EQ(
      json::write(*full),
      R"({"number":7,"title":"T","url":"https://github.com/owner/repo/pull/7","state":"OPEN",)"
      R"("draft":true,"author":"ada","base":"main","head":"f",)"
      R"("updatedAt":"2026-01-02T03:04:05Z"})");
  // Missing or mistyped members read as empty; a deleted author has no login.
  auto bare = read_pull_request_node(node(R"(,"title":5,"isDraft":"true","author":null)"), repo);
  ASSERT_TRUE(bare);
  // The title 5 becomes empty text, and the string "true" does not count as a draft because only a
  // boolean does.
  EXPECT_EQ(*bare, (PullRequestRow{7, "", "https://github.com/owner/repo/pull/7", "", false, "", "",
                                   "", ""}));
  // The number must be a positive integer in the JSON itself: 12.0 is a floating-point value and
  // refused, although it equals 12.
  for (const char* refused : {R"({"number":12.0,"url":"https://github.com/owner/repo/pull/12"})",
                              R"({"number":-3,"url":"https://github.com/owner/repo/pull/3"})",
                              R"({"number":"4"})", R"([])"}) {
    EXPECT_EQ(read_pull_request_node(Json::parse(refused), repo).error().text(),
              kNoPullRequestNumber)
        << refused;
  }
  // The address must agree with both the repository and the number. Number 7 with `/pull/70` is
  // refused, so comparing only the beginning would not be enough, and a missing address is refused
  // as well.
  for (const char* outside :
       {R"({"number":7,"url":"https://github.com/other/repo/pull/7"})",
        R"({"number":7,"url":"https://github.com/owner/repo/pull/70"})", R"({"number":7})"}) {
    EXPECT_EQ(read_pull_request_node(Json::parse(outside), repo).error().text(),
              kPullRequestOutsideRepository)
        << outside;
  }

  // Only the boolean true announces another page; "yes" or a missing pageInfo ends the list. True
  // with an empty cursor is an error, because ending there would silently cut the list short.
  EXPECT_EQ(next_page_cursor(Json::parse("{}")).value(), std::nullopt);
  EXPECT_EQ(next_page_cursor(Json::parse(R"({"pageInfo":{"hasNextPage":"yes"}})")).value(),
            std::nullopt);
  EXPECT_EQ(next_page_cursor(Json::parse(R"({"pageInfo":{"hasNextPage":true,"endCursor":"Y3"}})"))
                .value(),
            "Y3");
  EXPECT_EQ(next_page_cursor(Json::parse(R"({"pageInfo":{"hasNextPage":true,"endCursor":""}})"))
                .error()
                .text(),
            kNoNextPageCursor);
}

// project_pull_requests through the command table, with the fake gh
// answering the repository view and the GraphQL search.
TEST_F(GithubTest, PullRequestsArePagedThroughGhWithTheProjectsAccount) {
  const std::string repo = project("https://github.com/Owner/Repo.git", "personal");
  // The command accepts only projects that are in this saved list, so the repository has to be
  // attached first.
  ASSERT_TRUE(save_projects_in(dir(), {Project{repo, "0", "", false}}));
  // Sets both answers a page needs: the address from `repo view`, then the search result from `api
  // graphql`. It replaces the whole state, so nothing from an earlier case remains.
  const auto answer_with = [&](const Json& graphql) {
    set_state(Json{{"hosts", {{"github.com", {{"login", "octo"}, {"token", "gho_1"}}}}},
                   {"can_see", {"gho_1"}},
                   {"outputs",
                    {{"repo view", R"({"url":"https://github.com/Owner/Repo"})"},
                     {"api graphql", graphql.dump()}}}});
  };
  std::vector<command::Command> commands;
  add_pull_request_commands(commands, env_, tools_);
  auto table = *command::CommandTable::build(std::move(commands));
  shell::NullApp app{shell::ShellSettings{}};
  const auto call = [&](const Json& args) {
    quorvel::testing::ReplyBox box;
    EXPECT_TRUE(table.dispatch(
        quorvel::testing::make_call("project_pull_requests", args, &app, box.reply())));
    EXPECT_TRUE(box.wait_for(1));
    return box.replies().at(0).value;
  };
  // One request that covers the special parts together: the extra filter for closed, a quote that
  // needs escaping and a cursor from an earlier page.
  const Json page_args{
      {"projectPath", repo}, {"state", "closed"}, {"search", "a\"b"}, {"cursor", "C1"}};

  answer_with(Json{{"data",
                    {{"repository", {{"id", "R"}}},
                     {"search",
                      {{"pageInfo", {{"hasNextPage", true}, {"endCursor", "C2"}}},
                       {"nodes",
                        {{{"number", 3},
                          {"title", "Fix"},
                          {"url", "https://github.com/owner/repo/pull/3"},
                          {"state", "CLOSED"},
                          {"author", {{"login", "ada"}}}}}}}}}}});
  auto page = call(page_args);
  ASSERT_TRUE(page.ok) << page.text;
  // The node has no draft flag, branches or date, and they come out as false and empty text
  // instead of being left out.
  EXPECT_EQ(page.text,
            R"({"repository":{"host":"github.com","owner":"owner","name":"repo"},"items":[)"
            R"({"number":3,"title":"Fix","url":"https://github.com/owner/repo/pull/3",)"
            R"("state":"CLOSED","draft":false,"author":"ada","base":"","head":"","updatedAt":""}],)"
            R"("cursor":"C2"})");
  auto calls = gh_calls();
  ASSERT_GE(calls.size(), 2u);
  // The address is asked for first and the search comes last, so they are the final two entries of
  // the log.
  EXPECT_EQ(calls[calls.size() - 2]["args"], Json({"repo", "view", "--json", "url"}));
  const Json query = calls.back()["args"];
  // Five leading arguments, the query text and five flag and value pairs make 16. The size is
  // asserted first because the iterators below would run past the end of a shorter list.
  ASSERT_EQ(query.size(), 16u) << query;
  EXPECT_EQ(Json(std::vector<Json>(query.begin(), query.begin() + 5)),
            Json({"api", "graphql", "--hostname", "github.com", "-f"}));
  EXPECT_TRUE(query[5].get<std::string>().starts_with("query=query($search:String!"));
  // `-F` lets gh send 50 as a number, while `-f` sends plain strings; the search text and cursor
  // must not be converted.
  EXPECT_EQ(Json(std::vector<Json>(query.begin() + 6, query.end())),
            Json({"-f",
                  "search=repo:owner/repo is:pr is:closed sort:updated-desc is:unmerged in:title "
                  "\"a\\\"b\"",
                  "-f", "owner=owner", "-f", "name=repo", "-F", "first=50", "-f", "after=C1"}));

  // GitHub's errors win over its data; the last page has no cursor.
  answer_with(Json{{"errors", {{{"message", "one"}}, {{"type", "x"}}, {{"message", "two"}}}},
                   {"data", {{"search", {{"nodes", Json::array()}}}}}});
  // The messages are joined with a semicolon and the entry without a message is skipped. The data
  // beside them is a valid empty list, which must not hide the errors.
  EXPECT_EQ(call(page_args).text, "one; two");
  answer_with(Json{{"data", {{"search", {{"nodes", Json::array()}}}}}});
  EXPECT_EQ(call(page_args).text,
            R"({"repository":{"host":"github.com","owner":"owner","name":"repo"},"items":[],)"
            R"("cursor":null})");
  // Null data means there was no answer at all; an object without a proper list of nodes is a
  // different error. Neither may pass for an empty page.
  const struct {
    Json graphql;
    std::string error;
  } failures[] = {
      {Json{{"data", nullptr}}, std::string(kNoGithubData)},
      {Json{{"data", {{"search", {{"nodes", "x"}}}}}}, std::string(kNoPullRequestList)},
      {Json{{"data", Json::object()}}, std::string(kNoPullRequestList)},
  };
  for (const auto& c : failures) {
    answer_with(c.graphql);
    EXPECT_EQ(call(page_args).text, c.error) << c.graphql;
  }

  // A filter GitHub does not know is refused after the address was read,
  // before any query; a path that is not attached before gh runs at all.
  std::size_t before = gh_calls().size();
  EXPECT_EQ(call({{"projectPath", repo}, {"state", "Open"}, {"search", ""}}).text,
            kInvalidListFilter);
  // The one extra call is the `repo view` that read the address.
  EXPECT_EQ(gh_calls().size(), before + 1);
  before = gh_calls().size();
  // The trailing slash alone makes the path differ from the attached one, so paths are not tidied
  // up before they are compared.
  EXPECT_EQ(call({{"projectPath", repo + "/"}, {"state", "open"}, {"search", ""}}).text,
            kSelectAttachedProject);
  EXPECT_EQ(gh_calls().size(), before);

  // gh's own refusals come as the error object the branch's reads give.
  const auto refused_with = [&](std::string_view says) {
    set_state(Json{{"hosts", {{"github.com", {{"login", "octo"}, {"token", "gho_1"}}}}},
                   {"can_see", {"gho_1"}},
                   {"failures", {{"repo view", says}}}});
    return call(page_args).text;
  };
  EXPECT_EQ(refused_with("To get started with GitHub CLI, please run:  gh auth login\n"),
            R"({"kind":"not_authenticated"})");
  // This text also mentions `gh auth login`, so that phrase alone cannot decide that the user is
  // signed out.
  EXPECT_EQ(refused_with("none of the git remotes configured for this repository point to a "
                         "known GitHub host. To tell gh about a new GitHub host, please use "
                         "`gh auth login`\n"),
            R"({"kind":"not_github"})");

  // Remotes that cannot be on GitHub are said before gh runs, which would
  // first say that it is signed out; an SSH alias may still be GitHub.
  const std::string signed_out = "To get started with GitHub CLI, please run:  gh auth login\n";
  // Replaces all remotes of the repository. The first address becomes origin and the next one
  // `other`; a third would reuse that name, which git refuses, so a row can hold two at most.
  const auto set_remotes = [&](const std::vector<std::string>& urls) {
    std::istringstream names(quorvel::testing::git(repo, {"remote"}));
    for (std::string name; std::getline(names, name);)
      quorvel::testing::git(repo, {"remote", "remove", name});
    for (std::size_t i = 0; i < urls.size(); ++i)
      quorvel::testing::git(repo, {"remote", "add", i == 0 ? "origin" : "other", urls[i]});
  };
  // The last row has a local origin, yet its second remote is an SSH alias that leads to
  // github.com. One such remote is enough for gh to be asked, and its signed-out message then
  // comes through.
  const struct {
    std::vector<std::string> remotes;
    std::string kind;
    bool gh_asked;
  } origins[] = {
      {{(dir() / "bare.git").string()}, R"({"kind":"not_github"})", false},
      {{"file:///srv/git/repo.git", "../other.git"}, R"({"kind":"not_github"})", false},
      {{}, R"({"kind":"no_remote"})", false},
      {{"../local.git", "gh-alias:owner/repo.git"}, R"({"kind":"not_authenticated"})", true},
  };
  for (const auto& c : origins) {
    set_remotes(c.remotes);
    // Taken afresh for each row, since the log keeps growing through the test. The comparison asks
    // only whether gh ran, not how often.
    before = gh_calls().size();
    EXPECT_EQ(refused_with(signed_out), c.kind) << c.remotes.size();
    EXPECT_EQ(gh_calls().size() > before, c.gh_asked) << c.kind;
  }
}

}  // namespace
}  // namespace quorvel::projects
