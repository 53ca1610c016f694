/*
 * Reports whether a folder is in a git work tree and which author is configured, and can turn a
 * folder into a project with a first commit. Setup validates the folder and the texts, asks
 * project_git_status where things stand, initialises if there is no repository, commits, and asks
 * again for the answer. One mutex covers that whole sequence. Plain questions go through run_git,
 * while the steps that change the repository go through run_setup_git, which switches off hooks
 * and turns git's own error text into the result.
 */
#include "git/project_status.h"

#include <mutex>
#include <system_error>

#include "base/text.h"
#include "git/background.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::seconds kSetupLimit{30};
// The length is given because a view built from the bare literal would stop at the NUL and hold no
// characters, and a search for that succeeds in every text.
constexpr std::string_view kNul("\0", 1);
constexpr std::string_view kUnusableMetadata =
    "Existing Git metadata could not be opened. Check the repository before retrying.";

// One initialisation at a time in the whole application.
std::mutex& git_setup_lock() {
  static std::mutex lock;
  return lock;
}

std::string trimmed(const std::optional<std::string>& output) {
  return output ? std::string(text::trim(*output)) : std::string();
}

// The caller must hold the setup lock. The author is passed with -c for the one commit, so it is
// not saved in any configuration.
Result<GitProjectStatus> initialize_locked(const std::string& cwd, std::string_view message_text,
                                           std::string_view name_text,
                                           std::string_view email_text) {
  std::error_code ec;
  // Links are resolved so that the comparison with the resolved top level below also holds for a
  // project reached through a link.
  fs::path folder = fs::canonical(cwd, ec);
  if (ec || cwd.empty()) return fail("Project folder is unavailable");
  if (!fs::is_directory(fs::status(folder, ec)) || ec) return fail("Choose a project folder.");
  if (!text::is_valid_utf8(folder.native())) return fail("Project path is not UTF-8");
  // The texts are checked before git runs, so a bad one leaves the folder untouched.
  auto message = initial_commit_message(message_text);
  if (!message) return fail("Enter an initial commit message (up to 4096 bytes).");
  auto name = author_field(name_text);
  auto email = author_field(email_text);
  if (!name || !email) return fail("Enter a Git author name and email for the initial commit.");

  auto status = QV_TRY(project_git_status(folder));
  if (status.repository) {
    // A HEAD that resolves means there is a commit already, so nothing is added. Without one, a
    // repository whose first commit is still to come goes on to the commit below.
    if (QV_TRY(run_git(folder, {"rev-parse", "--verify", "HEAD"}))) return status;
    auto top = QV_TRY(run_git(folder, {"rev-parse", "--show-toplevel"}));
    if (!top) return fail("Cannot locate Git project");
    fs::path root = fs::canonical(fs::path(std::string(text::trim(*top))), ec);
    if (ec) return fail(Error::message(ec.message()));
    // A commit made from a subfolder would go to the enclosing project, so only its root is
    // accepted.
    if (root != folder) {
      return fail("This folder belongs to an existing Git project. Use its root folder.");
    }
  } else {
    // Tested without following links: a dangling ".git" link counts too.
    auto entry = fs::symlink_status(folder / ".git", ec);
    if (entry.type() != fs::file_type::not_found && entry.type() != fs::file_type::none) {
      return fail(std::string(kUnusableMetadata));
    }
    // Catches a folder that has git metadata but no work tree, such as the inside of a bare
    // repository, where init must not run.
    if (QV_TRY(run_git(folder, {"rev-parse", "--git-dir"})))
      return fail(std::string(kUnusableMetadata));
    // If the commit after this fails, the new repository stays, and another attempt takes the
    // branch for an existing one without a HEAD.
    QV_TRY_VOID(run_setup_git(folder, {"init", "--template=", "."}));
  }
  // --only with --allow-empty and no paths leaves out whatever is staged.
  QV_TRY_VOID(
      run_setup_git(folder, {"-c", "user.name=" + *name, "-c", "user.email=" + *email, "commit",
                             "--no-gpg-sign", "--allow-empty", "--only", "-m", *message}));
  // Name and email come from the configuration again, so they can differ from the ones just used
  // for the commit.
  return project_git_status(folder);
}

}  // namespace

nlohmann::ordered_json to_json(const GitProjectStatus& status) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["repository"] = status.repository;
  json["name"] = status.name;
  json["email"] = status.email;
  return json;
}

Result<GitProjectStatus> project_git_status(const fs::path& dir) {
  process::Command check = new_git_command(dir, {"--version"});
  // A git that is not installed at all is unavailable too, not a start error.
  if (!check.resolve_program()) return fail(std::string(kGitUnavailable));
  auto version = QV_TRY(run_timed(std::move(check), "Check Git", kSetupLimit));
  if (!version.status.success()) return fail(std::string(kGitUnavailable));
  auto ask = [&dir](Args args) {
    // `args` is copied because it ends with this call. `dir` is only referred to, which holds
    // because every future is awaited before the function can return.
    return in_background([&dir, args] { return run_git(dir, args); });
  };
  auto inside = ask({"rev-parse", "--is-inside-work-tree"});
  auto name = ask({"config", "--get", "user.name"});
  auto email = ask({"config", "--get", "user.email"});
  // All three are awaited before the first QV_TRY, which could otherwise return while a task still
  // uses `dir`.
  auto inside_run = inside.get();
  auto name_run = name.get();
  auto email_run = email.get();
  GitProjectStatus status;
  // Git prints "false" inside a bare repository or a .git folder, so those do not count as a
  // repository here.
  status.repository = trimmed(QV_TRY(std::move(inside_run))) == "true";
  status.name = trimmed(QV_TRY(std::move(name_run)));
  status.email = trimmed(QV_TRY(std::move(email_run)));
  return status;
}

Result<void> run_setup_git(const fs::path& dir, const Args& args) {
  // Options given with -c must stand before the subcommand, so the caller's arguments follow them.
  Args full = {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false"};
  full.insert(full.end(), args.begin(), args.end());
  auto output = QV_TRY(run_timed(new_git_command(dir, full), "Set up Git project", kSetupLimit));
  if (output.success()) return {};
  return fail(std::string(text::trim(text::to_valid_utf8(output.standard_error))));
}

std::optional<std::string> initial_commit_message(std::string_view text) {
  std::string_view message = text::trim(text);
  // The limit is inclusive and counts bytes after trimming, not characters. A NUL would end the
  // command-line argument early.
  if (message.empty() || message.size() > kMaxInitialCommitMessageBytes ||
      message.find(kNul) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(message);
}

std::optional<std::string> author_field(std::string_view text) {
  std::string_view field = text::trim(text);
  // A commit stores its author as a name, then the address in angle brackets, on one line, so
  // these characters would break that line. The length 5 keeps the NUL and what follows it in the
  // set.
  if (field.empty() ||
      field.find_first_of(std::string_view("<>\0\n\r", 5)) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(field);
}

Result<GitProjectStatus> initialize_git_project(const std::string& cwd, std::string_view message,
                                                std::string_view name, std::string_view email) {
  // Held across check and commit, so a second call for the same folder finds the first one's HEAD
  // and adds no commit.
  std::lock_guard hold(git_setup_lock());
  return initialize_locked(cwd, message, name, email);
}

}  // namespace quorvel::git
