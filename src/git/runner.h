// Runs the `git` command line for the application's own git work. A command
// gets the program ("git" from the search path, or "/usr/bin/git" with a
// private configuration for checkouts in the "sandboxes" folder), an
// environment scrubbed of the variables that would point git at another
// repository, no prompts, an empty standard input and a time limit by verb.
// `run_git` yields the output, nothing, or that git could not start; the checked runs yield success
// or git's own error sentence, and attach the owning workspace's GitHub credentials to remote verbs
// through a credential helper that reads a private file, so the token never appears in an argument,
// a variable or an error text.
//
// Threads: every function may be called from any thread at once; the runs
// block the calling thread until git ends (call them from a worker).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/process/command.h"
#include "platform/process/run.h"
#include "projects/github/github_account.h"

namespace quorvel::git {

using Args = std::vector<std::string>;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kSandboxGitProgram = "/usr/bin/git";
inline constexpr std::string_view kCredentialFileVariable = "QUORVEL_GIT_CREDENTIAL_FILE";
inline constexpr std::string_view kReconnectGitHub = projects::kReconnectGithub;

// A workspace's GitHub account as git needs it over HTTPS.
struct GitCredentials {
  std::string host;      // "github.com"
  std::string username;  // "x-access-token"
  std::string token;
};

// What the workspace owning `dir` gives a remote verb: nothing to add (the
// personal workspace without a connection), credentials, or an error whose
// message is the one sentence the run fails with.
using RemoteCredentialsSource =
    std::function<Result<std::optional<GitCredentials>>(const std::filesystem::path& dir)>;

// Installs the process-wide source used by checked runs of remote verbs;
// an empty function (the default) adds nothing.
void set_remote_credentials_source(RemoteCredentialsSource source);

// "fetch", "push", "pull" and "ls-remote": the verbs that get credentials.
bool is_remote_auth_verb(const Args& args);

// 120 s for "push", "pull", "fetch", "clone" and "ls-remote" as the first
// argument, matched exactly; 30 s otherwise.
std::chrono::seconds git_time_limit(const Args& args);

// "git " and the first argument.
std::string run_label(const Args& args);

// Whether `dir` lies inside `folder`: by its written components, or failing
// that by both canonical paths (false when either cannot be canonicalised).
bool is_inside_folder(const std::filesystem::path& dir, const std::filesystem::path& folder);

// The application's "sandboxes" folder.
std::filesystem::path sandboxes_folder();

// Builds, does not start. `new_git_command_with` takes the sandboxes folder
// explicitly; `new_git_command` uses the application's.
process::Command new_git_command(const std::filesystem::path& dir, const Args& args);
process::Command new_git_command_with(const std::filesystem::path& sandboxes,
                                      const std::filesystem::path& dir, const Args& args);

// The private configuration of a sandbox checkout: every inherited "GIT_"
// variable removed, hooks, file-system monitor and signing off, no system or
// global configuration, the user's global excludes file kept.
void isolate_git_command(process::Command& command);

// Runs a built command under `limit`; a time-out is the error
// `timed_out_text(label, limit)`; a failed start is the operating system's
// error.
Result<process::Output> run_timed(process::Command command, std::string_view label,
                                  std::chrono::seconds limit,
                                  std::optional<std::string> input = std::nullopt);

// Runs a built git command to its end. A run given up (at the options' limit,
// on their stop or at the application's exit) is asked to end first, so git
// removes its own lock files, those of refs it holds closed included, and
// killed after a grace; a lock file that this very run held open and left
// behind, inside `dir`'s git folders, one of `lock_folders` or the git folder
// and index file the command's GIT_DIR, GIT_COMMON_DIR and GIT_INDEX_FILE
// name, is removed. Every git that may write an index or a ref runs this way.
Result<process::Output> run_git_command(process::Command command, process::RunOptions options,
                                        const std::filesystem::path& dir,
                                        std::vector<std::filesystem::path> lock_folders = {});

// How long a git that is given up has to end by itself after SIGTERM.
inline constexpr std::chrono::milliseconds kGitEndGrace{2000};

// "{label} did not finish within {n}s".
std::string timed_out_text(std::string_view label, std::chrono::seconds limit);

inline constexpr std::string_view kCouldNotStartGit = "could not start Git";

// The standard output (lossily decoded, untrimmed) when git exits 0; nothing
// when it exits otherwise, passes its time limit or `dir` is not a folder;
// the error "could not
// start Git", the system's error behind it, when git cannot be started or
// waited for. Sets GIT_OPTIONAL_LOCKS=0; never attaches credentials.
Result<std::optional<std::string>> run_git(const std::filesystem::path& dir, const Args& args);
// The same with `env` added to git's environment.
Result<std::optional<std::string>> run_git(const std::filesystem::path& dir, const EnvPairs& env,
                                           const Args& args);

// A read that fails as git does: the standard output (lossily decoded,
// untrimmed) when git exits 0; else git's trimmed standard error (or "git
// {verb} failed"), the time-out error at the verb's limit, or "could not
// start Git". Nothing only when `stop` ended the run. Sets
// GIT_OPTIONAL_LOCKS=0; never attaches credentials.
Result<std::optional<std::string>> read_git(const std::filesystem::path& dir, const Args& args,
                                            std::stop_token stop = {});

// A checked run's git as it ended (its output and exit status), before it
// is read as success or failure; a time-out is the time-out error. A run
// given up at its limit is asked to end first (git then removes its own
// lock files) and killed after a grace; a lock file inside the repository's
// git folders that this very run held open and left behind is removed.
// `label` names the run in the time-out error in place of git and its verb.
Result<process::Output> run_git_output(const std::filesystem::path& dir, const EnvPairs& env,
                                       const Args& args,
                                       std::optional<std::chrono::seconds> limit = std::nullopt,
                                       std::optional<std::string> input = std::nullopt,
                                       std::optional<std::string> label = std::nullopt);

// A run's outcome read as a checked run reads it: success on exit 0; else
// git's trimmed standard error, or "git {verb} failed" when that is empty.
Result<void> checked_outcome(Result<process::Output> output, const Args& args);

// Success on exit 0; else git's trimmed standard error, or "git {verb}
// failed" when that is empty.
Result<void> run_git_checked(const std::filesystem::path& dir, const Args& args);
// `limit` replaces the verb's limit (a commit runs the user's hooks);
// `input` is written to git's standard input.
Result<void> run_git_checked_with_env(const std::filesystem::path& dir, const EnvPairs& env,
                                      const Args& args,
                                      std::optional<std::chrono::seconds> limit = std::nullopt,
                                      std::optional<std::string> input = std::nullopt);

// The credential file a remote run reads: a 0600 file in a 0700 folder of
// its own, removed with this value.
class CredentialFile {
 public:
  static Result<CredentialFile> create(const GitCredentials& credentials);
  CredentialFile(CredentialFile&& other) noexcept;
  CredentialFile& operator=(CredentialFile&&) = delete;
  CredentialFile(const CredentialFile&) = delete;
  ~CredentialFile();
  const std::filesystem::path& path() const { return file_; }

 private:
  CredentialFile(std::filesystem::path folder, std::filesystem::path file)
      : folder_(std::move(folder)), file_(std::move(file)) {}
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

// For "fetch", "push", "pull" and "ls-remote": asks the installed source for
// the workspace's credentials and attaches them to `command`; the file they
// live in is removed when the returned value is dropped. Fails with the
// source's sentence, and then nothing may be started.
Result<std::optional<CredentialFile>> attach_remote_credentials(process::Command& command,
                                                                const std::filesystem::path& dir,
                                                                const Args& args);

// Adds the git configuration that answers credential requests for the host
// from `file` and rewrites its SSH remotes to HTTPS, after any inherited
// GIT_CONFIG_COUNT entries.
void attach_credential_config(process::Command& command, const std::string& host,
                              const std::filesystem::path& file);

// The user's global excludes file, computed once per process; the git run
// behind it is bounded by 30 s so a hung git cannot hold a worker for ever.
std::optional<std::filesystem::path> global_git_excludes_file();

// The configured "core.excludesFile" as `program` prints it (empty when it
// fails, is not set or does not finish within `limit`).
std::string configured_excludes_file(const std::string& program, std::chrono::seconds limit);

// The computation behind it: git's configured value when not blank, else
// XDG_CONFIG_HOME (when not empty) or HOME with the default location; kept
// only when it names a regular file.
std::optional<std::filesystem::path> find_global_excludes_file(
    std::string_view configured, const std::optional<std::string>& xdg_config_home,
    const std::optional<std::string>& home);

}  // namespace quorvel::git
