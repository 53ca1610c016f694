/*
 * Builds git commands with a controlled environment, runs them under a time limit and turns their
 * outcome into a Result. new_git_command prepares each command for a folder, using the isolated
 * form below the sandboxes folder. Reading runs go straight to process::run, while the others pass
 * through run_git_command, which also clears lock files left by a killed git. Runs of a remote
 * verb through run_git_output first get credentials in a temporary file that lives until the run
 * ends. checked_outcome finally turns an unsuccessful exit into an error text.
 */
#include "git/runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/app_data_dir.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/poisonable.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "platform/process/open_files.h"

namespace quorvel::git {
namespace fs = std::filesystem;

namespace {

// Variables that would point git at another repository, index or object store.
constexpr std::string_view kRepositoryVariables[] = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_NAMESPACE",
    "GIT_COMMON_DIR",
};

// Answers only "get"; git passes "store" and "erase" too, which must do nothing.
constexpr std::string_view kCredentialHelper =
    "!f() { test \"$1\" = get && cat \"$QUORVEL_GIT_CREDENTIAL_FILE\"; }; f";

// Set by one assignment: a poisoned one is used as it stands.
Poisonable<RemoteCredentialsSource> credentials_source;

// The time limit, the credentials and the labels all depend on this word, so callers must put the
// verb first; an option before it would be taken for the verb.
std::string first_arg(const Args& args) { return args.empty() ? std::string() : args.front(); }

constexpr std::string_view kLogTarget = "qib_lib::git";

// The folders where git keeps `dir`'s lock files: its own git folder and the
// one its worktrees share, resolved.
std::vector<fs::path> git_folders(const fs::path& dir) {
  std::vector<fs::path> folders;
  // This starts a second git while another run is being ended. run_git does not pass through
  // run_git_command, so the look-up cannot trigger a lock clean-up of its own.
  auto listed =
      run_git(dir, {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"});
  // Without an answer the list is empty, and then only locks below the caller's extra folders can
  // match.
  if (!listed || !*listed) return folders;
  std::istringstream lines(**listed);
  for (std::string line; std::getline(lines, line);) {
    std::error_code error;
    auto folder = fs::weakly_canonical(fs::path(line), error);
    if (!error && !line.empty()) folders.push_back(std::move(folder));
  }
  return folders;
}

// What the command's own environment points git at: a git folder of its own
// (GIT_DIR, GIT_COMMON_DIR) and the lock of an index file of its own, read
// against its working directory as git reads them.
std::vector<fs::path> own_lock_places(const process::Command& command) {
  std::vector<fs::path> places;
  // Joining with / keeps an absolute value as it is and places a relative one below the working
  // directory: "/repo" and "alt/index" give /repo/alt/index.lock.
  const fs::path base = command.working_directory().value_or(fs::path());
  const auto& environment = command.environment();
  for (const std::string_view name : {"GIT_DIR", "GIT_COMMON_DIR"}) {
    if (auto value = environment.get(name); value && !value->empty())
      places.push_back(base / *value);
  }
  if (auto index = environment.get("GIT_INDEX_FILE"); index && !index->empty()) {
    places.push_back(base / (*index + ".lock"));
  }
  return places;
}

// The lock files inside `dir`'s git folders or `more_folders` that the frozen
// group holds open: those it created and may leave behind if it is killed.
std::vector<process::OpenFile> locks_held_by(pid_t group, const fs::path& dir,
                                             const std::vector<fs::path>& more_folders) {
  std::vector<process::OpenFile> locks;
  auto written = process::files_written_by_group(group);
  // The usual case of no written files returns before the extra git run that git_folders needs.
  if (written.empty()) return locks;
  auto folders = git_folders(dir);
  for (const auto& folder : more_folders) {
    std::error_code error;
    // Links are resolved here as in git_folders, so that a folder reached through a link is
    // compared by its real path. weakly_canonical also accepts a path whose last parts do not
    // exist, such as a lock already gone.
    auto resolved = fs::weakly_canonical(folder, error);
    if (!error) folders.push_back(std::move(resolved));
  }
  for (auto& file : written) {
    // The ending and the place must both match, so an object file being written or a lock outside
    // git's folders is left alone.
    if (!file.path.native().ends_with(".lock")) continue;
    const bool inside = std::ranges::any_of(folders, [&](const fs::path& folder) {
      return paths::is_within(folder.native(), file.path.native());
    });
    if (inside) locks.push_back(std::move(file));
  }
  return locks;
}

// Removes each lock that is still the very file the stopped run held: a lock
// another git took since then is a different file and stays.
void remove_left_locks(const std::vector<process::OpenFile>& locks) {
  for (const auto& lock : locks) {
    if (!lock.still_there()) continue;
    std::error_code error;
    // remove returns false without an error when the file vanished after the check, so that case
    // logs nothing.
    if (fs::remove(lock.path, error)) {
      log::warn(kLogTarget, "[git] removed {}, left by a git that was stopped", lock.path.string());
    } else if (error) {
      log::warn(kLogTarget, "[git] could not remove {}: {}", lock.path.string(), error.message());
    }
  }
}

}  // namespace

void set_remote_credentials_source(RemoteCredentialsSource source) {
  *credentials_source.lock() = std::move(source);
}

// This decides who gets credentials, and it is narrower than the network list in git_time_limit:
// clone has the longer limit but is not listed here.
bool is_remote_auth_verb(const Args& args) {
  const std::string verb = first_arg(args);
  return verb == "fetch" || verb == "push" || verb == "pull" || verb == "ls-remote";
}

// Verbs that may wait on a server get 120 seconds and everything else 30, including an empty
// argument list.
std::chrono::seconds git_time_limit(const Args& args) {
  const std::string verb = first_arg(args);
  const bool network =
      verb == "push" || verb == "pull" || verb == "fetch" || verb == "clone" || verb == "ls-remote";
  return std::chrono::seconds(network ? 120 : 30);
}

std::string run_label(const Args& args) { return "git " + first_arg(args); }

// The plain path comparison comes first because it needs no disk access and also works for a
// folder that does not exist. Only when it fails are links resolved, and then both paths must
// exist; otherwise the answer is false.
bool is_inside_folder(const fs::path& dir, const fs::path& folder) {
  if (paths::is_within(folder.native(), dir.native())) return true;
  std::error_code ec;
  const fs::path canonical_dir = fs::canonical(dir, ec);
  if (ec) return false;
  const fs::path canonical_folder = fs::canonical(folder, ec);
  if (ec) return false;
  return paths::is_within(canonical_folder.native(), canonical_dir.native());
}

fs::path sandboxes_folder() { return app_data_path() / "sandboxes"; }

void isolate_git_command(process::Command& command) {
  // The inherited GIT_ variables go first, as the ones set below share the prefix and would be
  // removed too.
  command.environment().remove_if_prefix("GIT_");
  // The -c options outrank the repository's own configuration, so its hooks, file-system monitor
  // and commit signing stay off even when its config file turns them on.
  std::vector<std::string> isolated = {
      "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-c", "commit.gpgsign=false"};
  // The global configuration is replaced by /dev/null below, which would also lose the user's
  // ignore file, so its path is handed over explicitly.
  if (auto excludes = global_git_excludes_file()) {
    isolated.push_back("-c");
    isolated.push_back("core.excludesFile=" + excludes->string());
  }
  command.args(isolated);
  command.env("GIT_CONFIG_NOSYSTEM", "1")
      .env("GIT_CONFIG_GLOBAL", "/dev/null")
      .env("GIT_CONFIG_SYSTEM", "/dev/null")
      .env("GIT_ATTR_NOSYSTEM", "1");
}

process::Command new_git_command_with(const fs::path& sandboxes, const fs::path& dir,
                                      const Args& args) {
  const bool sandboxed = is_inside_folder(dir, sandboxes);
  process::Command command(sandboxed ? std::string(kSandboxGitProgram) : std::string("git"));
  for (std::string_view name : kRepositoryVariables) command.env_remove(name);
  // Isolation must come before the caller's arguments, since git accepts -c only ahead of the
  // verb. It must also come before GIT_TERMINAL_PROMPT is set, or the prefix removal would drop
  // that again.
  if (sandboxed) isolate_git_command(command);
  command.args(args);
  command.current_dir(dir);
  // With no terminal prompt and no standard input, a git that lacks a password fails instead of
  // waiting for one until the time limit.
  command.env("GIT_TERMINAL_PROMPT", "0");
  command.standard_input(process::Stdio::null);
  command.standard_output(process::Stdio::pipe).standard_error(process::Stdio::pipe);
  return command;
}

process::Command new_git_command(const fs::path& dir, const Args& args) {
  return new_git_command_with(sandboxes_folder(), dir, args);
}

Result<process::Output> run_git_command(process::Command command, process::RunOptions options,
                                        const fs::path& dir, std::vector<fs::path> lock_folders) {
  // A git given up is asked to end first, so it removes its own locks; those
  // it held open when it had to be killed are removed here, also when the
  // run was stopped rather than timed out.
  std::vector<process::OpenFile> held_locks;
  // The lock places are read from the command here because it is moved into process::run below.
  std::ranges::move(own_lock_places(command), std::back_inserter(lock_folders));
  // This replaces any grace period or before_end callback that the caller put in options.
  options.end_grace = kGitEndGrace;
  options.before_end = [&held_locks, &dir, &lock_folders](pid_t group) {
    held_locks = locks_held_by(group, dir, lock_folders);
  };
  auto output = process::run(std::move(command), options);
  // The clean-up waits until the run is over, so git has had its chance to remove the locks. If
  // the callback never ran, held_locks is empty and nothing is touched.
  remove_left_locks(held_locks);
  return output;
}

// For commands built elsewhere: the folder for the lock search comes from the command itself, with
// "." when it has none. An unsuccessful exit is still returned as output; only a timeout or a
// failed run is an error.
Result<process::Output> run_timed(process::Command command, std::string_view label,
                                  std::chrono::seconds limit, std::optional<std::string> input) {
  process::RunOptions options;
  options.input = std::move(input);
  options.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  const fs::path dir = command.working_directory().value_or(fs::path("."));
  auto output = run_git_command(std::move(command), std::move(options), dir);
  if (!output) return output;
  if (output->timed_out) return fail(timed_out_text(label, limit));
  return output;
}

// For example, the label "git push" with 120 seconds gives "git push did not finish within 120s".
std::string timed_out_text(std::string_view label, std::chrono::seconds limit) {
  return fmt::format("{} did not finish within {}s", label, limit.count());
}

Result<std::optional<std::string>> run_git(const fs::path& dir, const Args& args) {
  return run_git(dir, {}, args);
}

namespace {

// A read-only run: no optional locks, the verb's limit, ended on `stop`.
Result<process::Output> run_reading(const fs::path& dir, const EnvPairs& env, const Args& args,
                                    std::stop_token stop = {}) {
  process::Command command = new_git_command(dir, args);
  // Lets git skip optional work such as refreshing the index on a status, so a background read
  // does not take index.lock from a command the user runs.
  command.env("GIT_OPTIONAL_LOCKS", "0");
  // The caller's pairs come last, so they win over the settings above when a name is repeated.
  for (const auto& [name, value] : env) command.env(name, value);
  process::RunOptions options;
  options.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(git_time_limit(args));
  options.stop = std::move(stop);
  auto output = process::run(std::move(command), options);
  if (!output) return fail(Error::with_cause(std::string(kCouldNotStartGit), output.error()));
  return output;
}

}  // namespace

Result<std::optional<std::string>> run_git(const fs::path& dir, const EnvPairs& env,
                                           const Args& args) {
  // A folder that is gone is no repository; only a git that cannot start in
  // a folder that exists is the start failure.
  std::error_code error;
  if (!fs::is_directory(dir, error)) return std::optional<std::string>();
  const auto output = QV_TRY(run_reading(dir, env, args));
  // An unsuccessful exit is an ordinary "no" here, and its error text is dropped. Callers that
  // need the reason use run_git_checked or read_git.
  if (!output.success()) return std::optional<std::string>();
  return std::optional<std::string>(text::to_valid_utf8(output.standard_output));
}

// Stricter than run_git: an unsuccessful exit is an error with git's message, and a timeout has
// its own text. An empty optional means that a stop was requested.
Result<std::optional<std::string>> read_git(const fs::path& dir, const Args& args,
                                            std::stop_token stop) {
  auto output = run_reading(dir, {}, args, stop);
  // Stop is tested first, so a run ended on request is not reported as a failure, and output that
  // may be cut short is not returned.
  if (stop.stop_requested()) return std::optional<std::string>();
  if (output && output->timed_out)
    return fail(timed_out_text(run_label(args), git_time_limit(args)));
  // The text is copied out before output is moved into checked_outcome, which returns no output.
  std::string text = output ? text::to_valid_utf8(output->standard_output) : std::string();
  QV_TRY_VOID(checked_outcome(std::move(output), args));
  return std::optional<std::string>(std::move(text));
}

Result<void> run_git_checked(const fs::path& dir, const Args& args) {
  return run_git_checked_with_env(dir, {}, args);
}

Result<std::optional<CredentialFile>> attach_remote_credentials(process::Command& command,
                                                                const fs::path& dir,
                                                                const Args& args) {
  // Three cases leave the command unchanged: a verb that needs no login, no source set, and a
  // source with nothing for this folder. An error from the source stops the run instead of trying
  // without credentials.
  if (!is_remote_auth_verb(args)) return std::optional<CredentialFile>();
  // The source is copied under the lock and called after this statement has released it, so a slow
  // source does not block set_remote_credentials_source.
  const RemoteCredentialsSource source = *credentials_source.lock();
  if (!source) return std::optional<CredentialFile>();
  const auto credentials = QV_TRY(source(dir));
  if (!credentials) return std::optional<CredentialFile>();
  auto file = QV_TRY(CredentialFile::create(*credentials));
  // The configuration needs the path, so the file must exist first. The caller must keep the
  // returned object until git has ended, as its destructor deletes the file.
  attach_credential_config(command, credentials->host, file.path());
  return std::optional<CredentialFile>(std::move(file));
}

Result<process::Output> run_git_output(const fs::path& dir, const EnvPairs& env, const Args& args,
                                       std::optional<std::chrono::seconds> limit,
                                       std::optional<std::string> input,
                                       std::optional<std::string> label) {
  process::Command command = new_git_command(dir, args);
  // Held in a local for the whole function although it is not read again: git opens the file
  // during the run.
  const auto credential_file = QV_TRY(attach_remote_credentials(command, dir, args));
  for (const auto& [name, value] : env) command.env(name, value);
  const auto seconds = limit.value_or(git_time_limit(args));
  process::RunOptions options;
  options.input = std::move(input);
  options.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(seconds);
  auto output = run_git_command(std::move(command), std::move(options), dir);
  if (!output) return output;
  // Only a timeout becomes an error here. An unsuccessful exit comes back as output, so callers
  // can read the exit state and both streams themselves.
  if (output->timed_out) return fail(timed_out_text(label.value_or(run_label(args)), seconds));
  return output;
}

Result<void> run_git_checked_with_env(const fs::path& dir, const EnvPairs& env, const Args& args,
                                      std::optional<std::chrono::seconds> limit,
                                      std::optional<std::string> input) {
  return checked_outcome(run_git_output(dir, env, args, limit, std::move(input)), args);
}

// Passes on an error of the run itself, then judges the exit. The message is git's trimmed
// standard error, or for example "git push failed" when git printed nothing.
Result<void> checked_outcome(Result<process::Output> output, const Args& args) {
  const auto ended = QV_TRY(std::move(output));
  if (ended.success()) return {};
  std::string message(text::trim(text::to_valid_utf8(ended.standard_error)));
  if (message.empty()) message = fmt::format("git {} failed", first_arg(args));
  return fail(std::move(message));
}

Result<CredentialFile> CredentialFile::create(const GitCredentials& credentials) {
  // A line break would let the token or name add lines of its own to the
  // credential reply (another host, another path).
  auto unsafe = [](std::string_view value) {
    // The length 3 is needed because the list contains a NUL, where a plain C string would end.
    return value.empty() ||
           value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  };
  // The host is checked as well because attach_credential_config writes it into configuration
  // keys.
  if (unsafe(credentials.username) || unsafe(credentials.token) || unsafe(credentials.host)) {
    return fail(std::string(kReconnectGitHub));
  }
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / "quorvel-git-XXXXXX").string();
  if (ec) pattern = "/tmp/quorvel-git-XXXXXX";
  // mkdtemp replaces the six X characters in place and creates a folder that only this user can
  // enter, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(Error::from_errno(errno).context("could not create the git credential folder"));
  }
  // The object owns the folder from here on, before the file exists. A failure to open or write
  // then returns through its destructor, which removes the folder.
  CredentialFile result{fs::path(pattern), fs::path(pattern) / "credential"};
  // O_EXCL and O_NOFOLLOW demand a new file rather than an existing one or a link, and mode 0600
  // limits it to this user from the moment it is created.
  const UniqueFd file(
      ::open(result.file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid())
    return fail(Error::from_errno(errno).context("could not create the git credential file"));
  // These are the key=value lines git expects from a credential helper, so the helper only has to
  // print the file.
  const std::string content =
      fmt::format("username={}\npassword={}\n", credentials.username, credentials.token);
  if (auto written = file.write_all(content); !written)
    return fail(written.error().context("could not write the git credential file"));
  return result;
}

CredentialFile::CredentialFile(CredentialFile&& other) noexcept
    : folder_(std::move(other.folder_)), file_(std::move(other.file_)) {
  // A moved-from path has no guaranteed value. Clearing it stops the other object's destructor
  // from deleting the folder that now belongs to this one.
  other.folder_.clear();
  other.file_.clear();
}

// An empty folder marks an object that was moved from. Removal errors are ignored, since a
// destructor has no way to report them.
CredentialFile::~CredentialFile() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

void attach_credential_config(process::Command& command, const std::string& host,
                              const fs::path& file) {
  // Entries already passed through the environment are kept and the new ones numbered after them.
  // With an inherited count of 2, the five entries take the numbers 2 to 6 and the count becomes
  // 7.
  std::uint64_t count = 0;
  if (auto inherited = command.environment().get("GIT_CONFIG_COUNT")) {
    // git reads the count with strtoul, which takes a leading "+".
    std::string_view digits = *inherited;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t parsed = 0;
    const char* end = digits.data() + digits.size();
    auto [ptr, error] = std::from_chars(digits.data(), end, parsed);
    // A count that is empty, malformed or too large is treated as 0, so numbering starts afresh.
    if (error == std::errc() && ptr == end && !digits.empty()) count = parsed;
  }
  const std::pair<std::string, std::string> entries[] = {
      // Empty values drop helpers and headers configured elsewhere.
      {"credential.helper", ""},
      {fmt::format("http.https://{}/.extraHeader", host), ""},
      {fmt::format("credential.https://{}.helper", host), std::string(kCredentialHelper)},
      {fmt::format("url.https://{}/.insteadOf", host), fmt::format("git@{}:", host)},
      {fmt::format("url.https://{}/.insteadOf", host), fmt::format("ssh://git@{}/", host)},
  };
  // The order matters: the empty credential.helper clears the helpers collected so far, and the
  // host's own helper follows it. The two insteadOf entries share a key and both apply, so either
  // SSH form of the address is rewritten to HTTPS.
  for (const auto& [key, value] : entries) {
    command.env(fmt::format("GIT_CONFIG_KEY_{}", count), key);
    command.env(fmt::format("GIT_CONFIG_VALUE_{}", count), value);
    ++count;
  }
  command.env("GIT_CONFIG_COUNT", std::to_string(count));
  // The helper finds the file through this variable, so neither the token nor the path appears in
  // the command's arguments.
  command.env(std::string(kCredentialFileVariable), file.string());
}

// The first source that is set decides, even if its file turns out to be missing: a configured
// path that is no regular file gives nothing and does not fall back. An empty XDG_CONFIG_HOME
// counts as unset, so a home of /home/u leads to /home/u/.config/git/ignore.
std::optional<fs::path> find_global_excludes_file(std::string_view configured,
                                                  const std::optional<std::string>& xdg_config_home,
                                                  const std::optional<std::string>& home) {
  std::optional<fs::path> candidate;
  const std::string trimmed(text::trim(text::to_valid_utf8(configured)));
  if (!trimmed.empty()) {
    candidate = fs::path(trimmed);
  } else if (xdg_config_home && !xdg_config_home->empty()) {
    candidate = fs::path(*xdg_config_home) / "git/ignore";
  } else if (home) {
    candidate = fs::path(*home) / ".config/git/ignore";
  }
  if (!candidate) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*candidate, ec)) return std::nullopt;
  return candidate;
}

std::string configured_excludes_file(const std::string& program, std::chrono::seconds limit) {
  // The command is built by hand because isolate_git_command asks global_git_excludes_file, which
  // calls this function; going through it could re-enter the static initialisation there.
  process::Command command{program};
  // --path makes git expand a leading "~/" in the value, which the file check later would not do.
  command.args({"config", "--global", "--path", "--get", "core.excludesFile"});
  command.env("GIT_CONFIG_NOSYSTEM", "1");
  command.standard_input(process::Stdio::null);
  command.standard_output(process::Stdio::pipe).standard_error(process::Stdio::null);
  process::RunOptions options;
  options.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  auto output = process::run(std::move(command), options);
  // An unset key also makes git exit unsuccessfully, so every failure means "not configured" and
  // the default places are tried.
  if (!output || !output->success()) return {};
  return std::move(output->standard_output);
}

std::optional<fs::path> global_git_excludes_file() {
  // Computed once per process, and callers that arrive meanwhile wait for it. A later change to
  // the setting, or an ignore file created afterwards, is not noticed until a restart.
  static const std::optional<fs::path> file = [] {
    const std::string configured =
        configured_excludes_file(std::string(kSandboxGitProgram), std::chrono::seconds(30));
    auto variable = [](const char* name) -> std::optional<std::string> {
      const char* value = std::getenv(name);
      return value ? std::optional<std::string>(value) : std::nullopt;
    };
    return find_global_excludes_file(configured, variable("XDG_CONFIG_HOME"), variable("HOME"));
  }();
  return file;
}

}  // namespace quorvel::git
