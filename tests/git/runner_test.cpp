/*
 * Checks how git is started: its time limits, its environment, the separate setup for sandbox
 * checkouts, and how credentials reach it. Commands are inspected before they run, or run against
 * a fake git on the PATH that prints what it was given. run_git turns a git failure into an empty
 * optional, while run_git_checked turns it into an error with git's own words and also asks the
 * credentials source for remote verbs. Several tests change process-wide state (environment
 * variables, the PATH, the credentials source), so each must put it back before the next one runs.
 */
#include "git/runner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "git/branches.h"
#include "git/commit_logs.h"
#include "git/push.h"
#include "git/queries.h"
#include "git/repository_root.h"
#include "git/trees.h"
#include "git/working_status.h"
#include "git_fixture.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::read_file;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;

TEST(GitTimeLimit, OnlyTheFiveNetworkVerbsMatchedExactlyGetTwoMinutes) {
  // Only the first argument is compared, by exact case and whole word. That is why "-c x=y push"
  // stays at 30 seconds although it does push.
  const std::vector<std::pair<Args, int>> cases = {
      {{"push"}, 120},
      {{"pull", "--rebase"}, 120},
      {{"fetch"}, 120},
      {{"clone", "x"}, 120},
      {{"ls-remote"}, 120},
      {{"status"}, 30},
      {{}, 30},
      {{"-c", "x=y", "push"}, 30},
      {{"pushed"}, 30},
      {{"Fetch"}, 30},
  };
  for (const auto& [args, seconds] : cases) {
    EXPECT_EQ(git_time_limit(args).count(), seconds) << (args.empty() ? "(none)" : args.front());
  }
  EXPECT_EQ(run_label({"worktree", "list"}), "git worktree");
}

TEST(NewGitCommand, ScrubsRepositoryVariablesAndNeverPrompts) {
  TempDir temp;
  ::setenv("GIT_DIR", "/elsewhere", 1);
  ::setenv("GIT_INDEX_FILE", "/elsewhere/index", 1);
  ::setenv("GIT_AUTHOR_NAME", "Kept", 1);
  // The environment is captured while the command is built, so the variables can be unset right
  // afterwards and still show what was scrubbed.
  auto command = new_git_command_with(temp / "sandboxes", temp.path(), {"status", "--porcelain"});
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_INDEX_FILE");
  ::unsetenv("GIT_AUTHOR_NAME");
  EXPECT_EQ(command.program(), "git");
  EXPECT_EQ(command.arguments(), (std::vector<std::string>{"status", "--porcelain"}));
  EXPECT_EQ(command.working_directory(), temp.path());
  // With a null standard input git cannot wait for typed answers.
  EXPECT_EQ(command.standard_input(), process::Stdio::null);
  const auto& env = command.environment();
  EXPECT_FALSE(env.get("GIT_DIR"));
  EXPECT_FALSE(env.get("GIT_INDEX_FILE"));
  // Only variables that redirect git to another repository are removed; an identity set by the
  // caller passes through.
  EXPECT_EQ(env.get("GIT_AUTHOR_NAME"), "Kept");
  EXPECT_EQ(env.get("GIT_TERMINAL_PROMPT"), "0");
  // A bare command leaves this variable unset. run_git is what sets it, as a later test shows.
  EXPECT_FALSE(env.get("GIT_OPTIONAL_LOCKS"));
}

TEST(NewGitCommand, SandboxCheckoutsGetTheSystemGitAndAPrivateConfiguration) {
  TempDir temp;
  const fs::path sandboxes = temp / "sandboxes";
  fs::create_directories(sandboxes / "box");
  fs::create_directory_symlink(sandboxes / "box", temp / "link");
  ::setenv("GIT_AUTHOR_NAME", "Dropped", 1);
  // A folder counts as inside when it is reached through a symlink, and also when it does not
  // exist yet.
  const std::vector<fs::path> inside = {sandboxes / "box", temp / "link",
                                        sandboxes / "missing" / "deeper"};
  for (const auto& dir : inside) {
    auto command = new_git_command_with(sandboxes, dir, {"status"});
    EXPECT_EQ(command.program(), kSandboxGitProgram) << dir;
    const auto& args = command.arguments();
    // Six arguments for the three -c settings and one for the verb; more may stand between them,
    // so only both ends are compared.
    ASSERT_GE(args.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 6),
              (std::vector<std::string>{"-c", "core.hooksPath=/dev/null", "-c",
                                        "core.fsmonitor=false", "-c", "commit.gpgsign=false"}));
    EXPECT_EQ(args.back(), "status");
    // Stricter than outside a sandbox, where the same variable is kept.
    EXPECT_FALSE(command.environment().get("GIT_AUTHOR_NAME"));
    EXPECT_EQ(command.environment().get("GIT_CONFIG_GLOBAL"), "/dev/null");
    EXPECT_EQ(command.environment().get("GIT_CONFIG_NOSYSTEM"), "1");
    EXPECT_EQ(command.environment().get("GIT_TERMINAL_PROMPT"), "0");
  }
  ::unsetenv("GIT_AUTHOR_NAME");
  // "sandboxes-other" starts with the same characters as the sandbox folder, so a plain string
  // prefix test would wrongly match it.
  const std::vector<fs::path> outside = {temp / "sandboxes-other", temp / "missing", temp.path()};
  for (const auto& dir : outside) {
    EXPECT_EQ(new_git_command_with(sandboxes, dir, {"status"}).program(), "git") << dir;
  }
}

TEST(RunGit, YieldsUntrimmedOutputOnlyOnSuccessAndNeverTakesOptionalLocks) {
  TempDir temp;
  testing::init_repository(temp / "repo");
  EXPECT_EQ(run_git(temp / "repo", {"rev-parse", "--abbrev-ref", "HEAD"}).value(), "main\n");
  // Prints text, then exits 1.
  EXPECT_EQ(run_git(temp / "repo", {"log", "-1", "--format=x", "--no-such-option"}).value(),
            std::nullopt);
  // A missing folder also gives an empty answer and not an error.
  EXPECT_EQ(run_git(temp / "missing", {"status"}).value(), std::nullopt);

  testing::FakeGit fake(temp / "fake",
                        "echo \"locks=$GIT_OPTIONAL_LOCKS prompt=$GIT_TERMINAL_PROMPT\"\n");
  // Both results are collected first and checked later, since one fake git is given a new script
  // between the two runs.
  const auto unchecked = run_git(temp.path(), {"status"});
  fake.set_script("echo \"locks=$GIT_OPTIONAL_LOCKS\" >&2\nexit 1\n");
  const auto checked = run_git_checked(temp.path(), {"status"});
  EXPECT_EQ(unchecked.value(), "locks=0 prompt=0\n");
  ASSERT_FALSE(checked);
  // The checked form does not set GIT_OPTIONAL_LOCKS, so the shell prints nothing after the equals
  // sign.
  EXPECT_EQ(checked.error().text(), "locks=");
}

// A git found on the PATH that cannot be started (its interpreter is
// missing): every question built on the runner answers the start sentence
// with the system's error behind it, never an empty answer.
TEST(RunGit, AGitThatCannotStartIsTheStartSentenceNeverAnEmptyAnswer) {
  TempDir temp;
  const fs::path repo = temp / "repo";
  testing::init_repository(repo);
  testing::FakeGit fake(temp / "fake", "");
  // The file exists and can be found on the PATH, but the system cannot execute it because its
  // interpreter is missing. That is a failure to start, not an exit code.
  write_file(temp / "fake" / "bin" / "git", "#!/nonexistent/interpreter\n");
  // Generic because the calls return results of different types. chain() includes the cause, which
  // is where the system's error stands.
  auto error_of = [](const auto& result) {
    return result ? std::string("no error") : result.error().chain();
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"run_git", error_of(run_git(repo, {"status"}))},
      {"repository_root", error_of(repository_root(repo.string()))},
      {"git_current_branch", error_of(git_current_branch(repo))},
      {"default_base_branch_by_runs", error_of(default_base_branch_by_runs(repo))},
      {"work_status", error_of(work_status(repo))},
      {"work_status_by_runs", error_of(work_status_by_runs(repo))},
      {"list_branches_with_worktrees", error_of(list_branches_with_worktrees(repo))},
      {"log_commits", error_of(log_commits(repo, 10, 0))},
      {"log_branch_commits", error_of(log_branch_commits(repo, 10, 0))},
      {"head_tree", error_of(head_tree(repo))},
      {"push_branch", error_of(push_branch(repo))},
  };
  // Every function is checked for both parts, so one that swallowed the failure would show up
  // under its name.
  for (const auto& [name, error] : cases) {
    EXPECT_TRUE(error.starts_with("could not start Git: ")) << name << ": " << error;
    EXPECT_NE(error.find("os error"), std::string::npos) << name << ": " << error;
  }
  // The default base of a checkout read in-process needs no git.
  EXPECT_EQ(default_base_branch(repo).value(), std::nullopt);
  // A folder that is gone is still no repository rather than a start failure.
  EXPECT_EQ(run_git(temp / "missing", {"status"}).value(), std::nullopt);
}

TEST(RunGitChecked, FailsWithGitsOwnTrimmedWordsOrTheVerb) {
  TempDir temp;
  testing::init_repository(temp / "repo");
  EXPECT_TRUE(run_git_checked(temp / "repo", {"tag", "v1"}));

  testing::FakeGit fake(temp / "fake", "exit 1\n");
  // With nothing on standard error the message is built from the verb, here "git commit failed".
  const auto silent = run_git_checked(temp / "repo", {"commit", "-m", "x"});
  // The leading spaces and the newline are there to be trimmed from the message.
  fake.set_script("printf '   fatal: it broke\\n' >&2\nexit 128\n");
  const auto spoken = run_git_checked_with_env(temp / "repo", {{"A", "1"}}, {"commit"});
  fake.set_script("echo \"$QV_FIRST $QV_SECOND\" >&2\nexit 1\n");
  const auto with_env =
      run_git_checked_with_env(temp / "repo", {{"QV_FIRST", "a"}, {"QV_SECOND", "b"}}, {"x"});
  // exec makes the sleep replace the shell, so there is no child process left to outlive the one
  // that is stopped.
  fake.set_script("exec sleep 30\n");
  auto slow = new_git_command(temp / "repo", {"fetch"});
  const auto start = std::chrono::steady_clock::now();
  // The limit is given here explicitly; by its verb a fetch would get 120 seconds.
  const auto timed_out = run_timed(std::move(slow), "git fetch", std::chrono::seconds(1));
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), "git commit failed");
  ASSERT_FALSE(spoken);
  EXPECT_EQ(spoken.error().text(), "fatal: it broke");
  ASSERT_FALSE(with_env);
  EXPECT_EQ(with_env.error().text(), "a b");
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "git fetch did not finish within 1s");
  // Far below the 30 seconds of the sleep, which shows that the run was stopped and not waited
  // for.
  EXPECT_LT(took, std::chrono::seconds(10));

  // The same missing folder that gives run_git an empty answer is an error for the checked form.
  const auto missing = run_git_checked(temp / "missing", {"status"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("cannot be used"), std::string::npos)
      << missing.error().text();
}

// Records which directories the source was asked about.
struct FakeSource {
  std::vector<fs::path> asked;
  // The default is a success without credentials, so a remote verb goes ahead with no credential
  // file. Tests replace it with a failure or with real values.
  Result<std::optional<GitCredentials>> answer = std::optional<GitCredentials>();
};

// Installs a recording credentials source for each test. The source is shared by the whole
// process, and the lambda points at this fixture.
class RemoteCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_remote_credentials_source([this](const fs::path& dir) {
      source_.asked.push_back(dir);
      return source_.answer;
    });
  }
  // Must run before the fixture is destroyed, because the installed lambda still refers to
  // source_.
  void TearDown() override { set_remote_credentials_source({}); }
  FakeSource source_;
};

TEST_F(RemoteCredentialsTest, OnlyCheckedRemoteVerbsAskAndARefusalStartsNothing) {
  TempDir temp;
  testing::init_repository(temp / "repo");
  testing::git(temp.path(), {"init", "-q", "--bare", "remote.git"});
  testing::git(temp / "repo", {"remote", "add", "origin", (temp / "remote.git").string()});
  testing::CountingGit counting(temp / "counting");

  // None of these three asks: run_git never does, status is not a remote verb, and clone is left
  // out even in its checked form.
  EXPECT_TRUE(run_git(temp / "repo", {"fetch", "origin"}).value());
  EXPECT_TRUE(run_git_checked(temp / "repo", {"status"}));
  EXPECT_TRUE(
      run_git_checked(temp.path(), {"clone", "-q", (temp / "remote.git").string(), "copy"}));
  EXPECT_TRUE(source_.asked.empty());

  for (const std::string verb : {"fetch", "ls-remote"}) {
    EXPECT_TRUE(run_git_checked(temp / "repo", {verb, "origin"})) << verb;
  }
  EXPECT_TRUE(run_git_checked(temp / "repo", {"push", "-q", "origin", "main"}));
  // One question each for fetch, ls-remote and push.
  EXPECT_EQ(source_.asked.size(), 3u);
  // The empty answer did not stop the push: the bare repository now has the commit.
  EXPECT_EQ(testing::git(temp / "remote.git", {"rev-parse", "main"}),
            testing::git(temp / "repo", {"rev-parse", "HEAD"}));

  const int runs_before = counting.runs();
  source_.answer = fail("Connect GitHub in this workspace before using remote Git operations.");
  const auto refused = run_git_checked(temp / "repo", {"pull", "origin", "main"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Connect GitHub in this workspace before using remote Git operations.");
  // The refusal comes before git is started, so the count stays the same and the message is the
  // source's own.
  EXPECT_EQ(counting.runs(), runs_before);
}

TEST_F(RemoteCredentialsTest, CredentialsReachGitThroughAPrivateFileAndNeverTheCommandLine) {
  TempDir temp;
  testing::init_repository(temp / "repo");
  const GitCredentials credentials{"git.example.invalid", "x-access-token", "tok-SECRET-123"};
  auto file = CredentialFile::create(credentials);
  ASSERT_TRUE(file) << file.error().text();
  struct stat info {};
  ASSERT_EQ(::stat(file->path().c_str(), &info), 0);
  // Only the owner can read the file, and the folder around it is closed to others as well.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file->path().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  ::setenv("GIT_CONFIG_COUNT", "1", 1);
  ::setenv("GIT_CONFIG_KEY_0", "user.name", 1);
  ::setenv("GIT_CONFIG_VALUE_0", "Inherited", 1);
  // Built while one inherited entry is set, so the command carries a count of 1 and an entry at
  // index 0.
  auto command = new_git_command(temp / "repo", {"credential", "fill"});
  ::unsetenv("GIT_CONFIG_COUNT");
  ::unsetenv("GIT_CONFIG_KEY_0");
  ::unsetenv("GIT_CONFIG_VALUE_0");
  attach_credential_config(command, credentials.host, file->path());
  // One inherited entry plus five new ones. The inherited one keeps index 0.
  EXPECT_EQ(command.environment().get("GIT_CONFIG_COUNT"), "6");
  EXPECT_EQ(command.environment().get("GIT_CONFIG_KEY_0"), "user.name");
  // The environment may name the file but must not hold the token, and the same goes for the
  // arguments checked below.
  for (const auto& entry : command.environment().entries()) {
    EXPECT_EQ(entry.find("SECRET"), std::string::npos) << entry;
  }
  for (const auto& arg : command.arguments()) EXPECT_EQ(arg.find("SECRET"), std::string::npos);

  // Takes the command by value because run_timed consumes it, so the same command can be asked
  // about two hosts. The empty line at the end of the input closes the request.
  auto ask = [&](process::Command c, const std::string& host) {
    return run_timed(std::move(c), "git credential", std::chrono::seconds(20),
                     "protocol=https\nhost=" + host + "\n\n");
  };
  auto filled = ask(command, credentials.host);
  ASSERT_TRUE(filled);
  EXPECT_TRUE(filled->success()) << filled->standard_error;
  EXPECT_NE(filled->standard_output.find("username=x-access-token\n"), std::string::npos);
  EXPECT_NE(filled->standard_output.find("password=tok-SECRET-123\n"), std::string::npos);
  // Another host gets nothing, and git does not prompt for it either.
  auto other = ask(command, "other.example.invalid");
  ASSERT_TRUE(other);
  // The helper answers only for its own host. With prompts turned off git then fails instead of
  // waiting.
  EXPECT_FALSE(other->success());
  EXPECT_EQ(other->standard_output.find("SECRET"), std::string::npos);
  EXPECT_EQ(other->standard_error.find("SECRET"), std::string::npos);

  // The URL rewriting lives in the environment of the one command, so a new command must not see
  // it.
  auto urls =
      run_git(temp / "repo", {"config", "--get-all", "url.https://git.example.invalid/.insteadof"});
  EXPECT_EQ(urls.value(),
            std::nullopt);  // nothing was written to the repository's own configuration

  // Copied before the move below, because the file object no longer owns its path afterwards.
  const fs::path folder = file->path().parent_path();
  { auto dropped = std::move(*file); }
  // Destroying the object that took over the file removes the whole folder, not just the file in
  // it.
  EXPECT_FALSE(fs::exists(folder));
}

// Entries passed in through GIT_CONFIG_COUNT keep their indices; a count git
// itself would not read as a number gives the new entries indices from 0.
TEST_F(RemoteCredentialsTest, TheNewEntriesFollowTheInheritedCountAsGitReadsIt) {
  TempDir temp;
  // first is the index expected for the first new entry. A leading plus is accepted, so "+3"
  // continues at 3; a negative, partly numeric or overflowing count starts at 0.
  const struct {
    const char* inherited;
    int first;
  } cases[] = {{"2", 2}, {"+3", 3}, {"0", 0},  {"-1", 0},  {"+", 0},
               {"", 0},  {"x3", 0}, {"3x", 0}, {"++3", 0}, {"99999999999999999999", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inherited);
    ::setenv("GIT_CONFIG_COUNT", c.inherited, 1);
    auto command = new_git_command(temp.path(), {"fetch"});
    ::unsetenv("GIT_CONFIG_COUNT");
    attach_credential_config(command, "git.example.invalid", temp / "credential");
    const auto& env = command.environment();
    // Five entries are added each time. With "2" they take indices 2 to 6 and the count becomes 7;
    // with "x3" they take 0 to 4 and it becomes 5.
    EXPECT_EQ(env.get("GIT_CONFIG_COUNT"), std::to_string(c.first + 5));
    // The first and the last of the five entries are checked, which fixes where the block begins
    // and ends.
    EXPECT_EQ(env.get(fmt::format("GIT_CONFIG_KEY_{}", c.first)), "credential.helper");
    EXPECT_EQ(env.get(fmt::format("GIT_CONFIG_VALUE_{}", c.first + 4)),
              "ssh://git@git.example.invalid/");
    if (c.first > 0) {
      // Only the count was inherited here, so a value at index 0 would mean that the new entries
      // had been written over the caller's range.
      EXPECT_EQ(env.get("GIT_CONFIG_KEY_0"), std::nullopt);
    }
  }
}

TEST_F(RemoteCredentialsTest, APushWithCredentialsLeavesNoCredentialFileBehind) {
  TempDir temp;
  testing::init_repository(temp / "repo");
  testing::git(temp.path(), {"init", "-q", "--bare", "remote.git"});
  testing::git(temp / "repo", {"remote", "add", "origin", (temp / "remote.git").string()});
  // Records where the credential file is and runs git only while it exists.
  std::optional<testing::FakeGit> fake;
  // If the credential file were missing while git runs, the script would exit with 3 and the push
  // would fail. A successful push therefore shows that the file was there in time.
  fake.emplace(
      temp / "fake",
      "echo \"$QUORVEL_GIT_CREDENTIAL_FILE\" > '" + (temp / "seen").string() +
          "'\ntest -f \"$QUORVEL_GIT_CREDENTIAL_FILE\" && exec /usr/bin/git \"$@\"\nexit 3\n");
  source_.answer = std::optional<GitCredentials>(GitCredentials{"git.example.invalid", "u", "t"});
  const auto pushed = run_git_checked(temp / "repo", {"push", "-q", "origin", "main"});
  source_.answer =
      std::optional<GitCredentials>(GitCredentials{"git.example.invalid", "u", "t\nhost=evil"});
  // Credentials are handed over line by line, so a newline in the token would start a line of its
  // own. Such a token is refused with the request to reconnect.
  const auto injected = run_git_checked(temp / "repo", {"push", "-q", "origin", "main"});
  // Puts the real git back before the checks, so that a failed ASSERT cannot leave the fake in
  // use.
  fake.reset();
  EXPECT_TRUE(pushed) << pushed.error().text();
  std::string seen = read_file(temp / "seen");
  ASSERT_FALSE(seen.empty());
  // Drops the newline written by echo, leaving the bare path. The file must be gone once the call
  // has returned.
  seen.pop_back();
  EXPECT_FALSE(fs::exists(seen));
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().text(), kReconnectGitHub);
}

TEST(GlobalExcludesFile, ConfiguredValueThenXdgThenHome) {
  TempDir temp;
  write_file(temp / "configured", "x\n");
  fs::create_directories(temp / "xdg/git");
  write_file(temp / "xdg/git/ignore", "");
  fs::create_directories(temp / "home/.config/git");
  write_file(temp / "home/.config/git/ignore", "");
  const std::string xdg = (temp / "xdg").string();
  const std::string home = (temp / "home").string();
  // The configured value comes as git prints it, so the spaces around it and the newline are
  // trimmed.
  EXPECT_EQ(find_global_excludes_file("  " + (temp / "configured").string() + "\n", xdg, home),
            temp / "configured");
  // A blank value counts as not configured.
  EXPECT_EQ(find_global_excludes_file(" \n", xdg, home), temp / "xdg/git/ignore");
  // An empty XDG folder is treated like an unset one, and the lookup goes on to the home folder.
  EXPECT_EQ(find_global_excludes_file("", std::string(), home), temp / "home/.config/git/ignore");
  EXPECT_EQ(find_global_excludes_file("", std::nullopt, home), temp / "home/.config/git/ignore");
  // A configured file that is missing gives none, with no fallback.
  EXPECT_EQ(find_global_excludes_file((temp / "gone").string(), xdg, home), std::nullopt);
  // An XDG folder that is set but holds no ignore file ends the search, although the home folder
  // has one.
  EXPECT_EQ(find_global_excludes_file("", (temp / "nothing").string(), home), std::nullopt);
  EXPECT_EQ(find_global_excludes_file("", std::nullopt, std::nullopt), std::nullopt);
  // A folder is not accepted as the excludes file.
  EXPECT_EQ(find_global_excludes_file((temp / "xdg/git").string(), xdg, home), std::nullopt);
}

}  // namespace
}  // namespace quorvel::git

namespace quorvel::git {
namespace {

TEST(SandboxCheckouts, RunWithoutTheRepositorysHooks) {
  TempDir temp;
  ::setenv("QUORVEL_HOME", (temp / "home").c_str(), 1);
  // QUORVEL_HOME decides where the sandboxes are, so this repository counts as one and plain does
  // not.
  const fs::path box = temp / "home" / "sandboxes" / "box";
  const fs::path plain = temp / "plain";
  for (const auto& repo : {box, plain}) {
    testing::init_repository(repo);
    // Both repositories get the same refusing hook, so the two commits differ only in where they
    // run.
    write_file(repo / ".git/hooks/pre-commit", "#!/bin/sh\necho hook refused >&2\nexit 1\n");
    ::chmod((repo / ".git/hooks/pre-commit").c_str(), 0755);
    write_file(repo / "b.txt", "b\n");
    testing::git(repo, {"add", "b.txt"});
  }
  // A sandbox run drops the inherited author and ignores the global configuration, so the identity
  // has to be passed with the call.
  const EnvPairs identity = {{"GIT_AUTHOR_NAME", "T"},
                             {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                             {"GIT_COMMITTER_NAME", "T"},
                             {"GIT_COMMITTER_EMAIL", "t@example.invalid"}};
  // Both commits must run before QUORVEL_HOME is unset, because the sandbox folder is looked up
  // while the command is built.
  const auto in_box = run_git_checked_with_env(box, identity, {"commit", "-q", "-m", "second"});
  const auto outside = run_git_checked_with_env(plain, identity, {"commit", "-q", "-m", "second"});
  ::unsetenv("QUORVEL_HOME");
  EXPECT_TRUE(in_box) << in_box.error().text();
  ASSERT_FALSE(outside);
  // The failing commit shows that the hook works, so the success in the sandbox comes from hooks
  // being turned off there.
  EXPECT_EQ(outside.error().text(), "hook refused");
}

}  // namespace
}  // namespace quorvel::git
