/*
 * Builds a commit in a throwaway git directory that shares the project's object store, then
 * publishes it by moving the real branch in one step. Settings, hooks and refs are copied in
 * first, so the commit behaves as it would in the project while its ref and index writes land in
 * the scratch directory. The result is checked against the plan before the branch moves, so a
 * failing or meddling hook leaves the branch where it was. The post-commit hook runs last, in the
 * real repository.
 */
#include "sandbox/cloud/checkout/isolated_commit.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/text.h"
#include "git/runner.h"

namespace quorvel::sandbox::cloud {
namespace {

namespace fs = std::filesystem;

// The hooks that run during the private commit. post-commit is not among them because it has to
// see the published branch; run_post_commit_hook starts it afterwards.
constexpr std::array<std::string_view, 3> kWrappedHooks = {"pre-commit", "prepare-commit-msg",
                                                           "commit-msg"};

std::string lossy_path(const fs::path& path) { return text::to_valid_utf8(path.native()); }

std::string lossy_error(const process::Output& output) {
  return text::to_valid_utf8(output.standard_error);
}

Result<std::string> private_git_text(const ApplyPlan& plan, const fs::path& private_dir,
                                     const fs::path& object_dir, const GitArgs& args,
                                     std::optional<std::string> input, std::string_view sentence,
                                     bool trim_error) {
  process::Output output = QV_TRY(
      run_git_isolated(private_git_command(plan, private_dir, object_dir, args), std::move(input)));
  if (!output.status.success()) {
    return fail(
        fmt::format("{}: {}", sentence, trim_error ? git_error_text(output) : lossy_error(output)));
  }
  return std::move(output.standard_output);
}

// The entries of "config --null --list --includes", include keys left out.
Result<std::vector<std::pair<std::string, std::string>>> listed_settings(std::string_view listing) {
  std::vector<std::pair<std::string, std::string>> settings;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\0', start);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view piece = listing.substr(start, end - start);
    // When no NUL was found, end is the listing's size, so this steps past it and ends the loop.
    start = end + 1;
    if (piece.empty()) continue;
    if (!text::is_valid_utf8(piece)) return fail(std::string(kSettingNotUtf8));
    // Git prints key, newline, value. A key with no newline was written without "=", which git
    // reads as true. Later newlines belong to the value.
    const std::size_t newline = piece.find('\n');
    std::string key(piece.substr(0, newline));
    std::string value = newline == std::string_view::npos ? std::string("true")
                                                          : std::string(piece.substr(newline + 1));
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The listing already contains what the includes pulled in, so copying the include keys would
    // read those files twice. Lower case serves this test alone; the original key is kept, since
    // subsection names are case-sensitive.
    if (lower.starts_with("include.") || lower.starts_with("includeif.")) continue;
    settings.emplace_back(std::move(key), std::move(value));
  }
  return settings;
}

bool is_executable_file(const fs::path& path) {
  // stat follows links, so a linked hook counts; a directory does not, even though its execute bit
  // is usually set.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// The private directory, initialised with an empty configuration.
Result<void> init_private_dir(const ApplyPlan& plan, const fs::path& private_dir) {
  const fs::path top = plan.toplevel;
  // The object store is shared, so both repositories must use the same kind of object id.
  const std::string format =
      QV_TRY(run_checkout_git_text(top, {"rev-parse", "--show-object-format"}));
  GitArgs init = {"init", "--bare", "--object-format=" + format};
  // Git exits nonzero when the setting is absent, which here means the default "files" storage.
  if (auto storage = run_checkout_git_text(top, {"config", "--get", "extensions.refStorage"});
      storage && *storage != "files") {
    init.push_back("--ref-format=" + *storage);
  }
  init.push_back(lossy_path(private_dir));
  QV_TRY(run_checkout_git(top, init));
  // Drops the settings that init wrote; copy_settings adds the project's own, and its "--add"
  // would otherwise leave both.
  return write_file_atomic(private_dir / "config", "");
}

// The listing merges system, global and project settings with later ones winning, and adding them
// in that order keeps the outcome. "--add" also preserves keys that have several values.
Result<void> copy_settings(const ApplyPlan& plan, const fs::path& config) {
  const fs::path top = plan.toplevel;
  const std::string listing =
      QV_TRY(run_checkout_git(top, {"config", "--null", "--list", "--includes"}));
  for (const auto& [key, value] : QV_TRY(listed_settings(listing))) {
    // "--" keeps a value that begins with "-" from reading as an option.
    QV_TRY(
        run_checkout_git(top, {"config", "--file", lossy_path(config), "--add", "--", key, value}));
  }
  return ok();
}

// Wraps the project's commit hooks; answers the private hooks directory.
Result<std::string> wrap_hooks(const fs::path& project_hooks, const fs::path& private_dir) {
  const fs::path hooks = private_dir / kPrivateHooksDirName;
  std::error_code error;
  fs::create_directories(hooks, error);
  if (error) return fail(Error::from_errno(error.value()));
  for (const std::string_view name : kWrappedHooks) {
    const fs::path source = project_hooks / name;
    if (!is_executable_file(source)) continue;
    if (!text::is_valid_utf8(source.native())) return fail(std::string(kHookPathNotUtf8));
    const fs::path wrapper = hooks / name;
    QV_TRY_VOID(write_file_atomic(wrapper, hook_wrapper_script(source.native())));
    // Git ignores a hook that is not executable, so without this the project's hook would be
    // skipped.
    fs::permissions(wrapper, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error) return fail(Error::from_errno(error.value()));
  }
  if (!text::is_valid_utf8(hooks.native())) return fail(std::string(kPrivateHookPathNotUtf8));
  return hooks.string();
}

// The subject for the reflog entry: "Fix x\r\nbody" gives "Fix x".
std::string_view first_line(std::string_view message) {
  std::string_view line = message.substr(0, message.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The branch has already moved when this runs, so a failure is logged and not returned; an error
// would make a published commit look failed.
void run_post_commit_hook(const ApplyPlan& plan, const std::string& project_hooks) {
  process::Command command = git::new_git_command(
      plan.toplevel,
      {"-c", "core.hooksPath=" + project_hooks, "hook", "run", "--ignore-missing", "post-commit"});
  command.env("GIT_EDITOR", ":");
  auto output = run_git_isolated(std::move(command));
  if (!output) {
    log::warn(kCheckoutLogTarget,
              "The cloud commit was published, but its post-commit hook did not finish: {}",
              output.error().chain());
  } else if (!output->status.success()) {
    log::warn(kCheckoutLogTarget,
              "The cloud commit was published, but its post-commit hook failed: {}",
              git_error_text(*output));
  }
}

}  // namespace

// HEAD, refs and settings come from the private directory and the index from the scratch file,
// while objects and files are the project's own. System and global settings are switched off
// because copy_settings has already merged them into the private file.
process::Command private_git_command(const ApplyPlan& plan, const fs::path& private_dir,
                                     const fs::path& object_dir, const GitArgs& args) {
  process::Command command = git::new_git_command(plan.toplevel, args);
  command.env("GIT_DIR", private_dir.string())
      .env("GIT_WORK_TREE", plan.toplevel)
      .env("GIT_INDEX_FILE", plan.scratch_index.string())
      .env("GIT_OBJECT_DIRECTORY", object_dir.string())
      .env("GIT_CONFIG_NOSYSTEM", "1")
      .env("GIT_CONFIG_GLOBAL", "/dev/null")
      .env_remove("GIT_CONFIG_COUNT")
      .env_remove("GIT_CONFIG_PARAMETERS");
  return command;
}

// Inside single quotes the shell treats just the quote itself as special, so it is closed, escaped
// and reopened: it's becomes 'it'\''s'. With exec the hook's exit status is the wrapper's, so a
// refusal still stops the commit.
std::string hook_wrapper_script(std::string_view hook_path) {
  std::string quoted = "'";
  for (const char c : hook_path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return fmt::format("#!/bin/sh\nexec {} \"$@\"\n", quoted);
}

Result<void> commit_in_private_git_dir(const ApplyPlan& plan, std::string_view message) {
  const fs::path top = plan.toplevel;
  QV_TRY_VOID(ensure_checkout_unchanged(plan));
  // The user's index is not touched by the commit, so it must already equal the committed tree;
  // otherwise the difference would show up as staged changes afterwards.
  if (!QV_TRY(index_holds_target(plan))) return fail(std::string(kStagedChangesMoved));

  const fs::path private_dir = plan.scratch_dir / kPrivateGitDirName;
  const fs::path config = private_dir / "config";
  QV_TRY_VOID(init_private_dir(plan, private_dir));
  QV_TRY_VOID(copy_settings(plan, config));

  const std::string project_hooks = QV_TRY(
      run_checkout_git_text(top, {"rev-parse", "--path-format=absolute", "--git-path", "hooks"}));
  const std::string private_hooks = QV_TRY(wrap_hooks(project_hooks, private_dir));
  const std::pair<std::string_view, std::string> overrides[] = {
      {"core.bare", "false"}, {"core.worktree", plan.toplevel}, {"core.hooksPath", private_hooks},
      {"gc.auto", "0"},       {"maintenance.auto", "false"},
  };
  // Has to follow copy_settings, and "--replace-all" removes every copied value of the key, such
  // as the project's own core.hooksPath. Automatic gc is off because it would judge the shared
  // objects by the private refs and could drop ones that just the project's index or reflogs still
  // need.
  for (const auto& [key, value] : overrides) {
    QV_TRY(run_checkout_git(
        top, {"config", "--file", lossy_path(config), "--replace-all", std::string(key), value}));
  }

  const fs::path objects = QV_TRY(
      run_checkout_git_text(top, {"rev-parse", "--path-format=absolute", "--git-path", "objects"}));
  const std::string refs = QV_TRY(
      run_checkout_git_text(top, {"for-each-ref", "--format=update %(refname) %(objectname)"}));
  // The listing is already in the form that "update-ref --stdin" reads. The text runner trimmed
  // the last newline, so it is put back.
  QV_TRY(private_git_text(plan, private_dir, objects, {"update-ref", "--stdin"}, refs + "\n",
                          kCouldNotPrepareRefs, false));
  // With the refs in place this makes HEAD resolve to the plan's head commit, which becomes the
  // new commit's parent.
  QV_TRY(private_git_text(plan, private_dir, objects, {"symbolic-ref", "HEAD", plan.branch_ref},
                          std::nullopt, kCouldNotSelectBranch, false));
  QV_TRY(private_git_text(plan, private_dir, objects, {"commit", "-m", std::string(message)},
                          std::nullopt, "Committing", true));

  process::Output head = QV_TRY(
      run_git_isolated(private_git_command(plan, private_dir, objects, {"rev-parse", "HEAD"})));
  if (!head.status.success()) return fail(std::string(kCouldNotReadPreparedCommit));
  if (!text::is_valid_utf8(head.standard_output)) {
    return fail(
        fmt::format("{}: git printed a commit id that is not UTF-8", kCouldNotReadPreparedCommit));
  }
  const std::string commit(text::trim(head.standard_output));

  const std::string tree = QV_TRY(require_revision_tree(top, commit));
  const std::string parents =
      QV_TRY(run_checkout_git_text(top, {"show", "-s", "--format=%P", commit}));
  // "%P" lists the parents separated by spaces, so equality also rules out a merge or an extra
  // commit in between. A pre-commit hook that runs "git add" changes the tree and ends here, with
  // the branch unmoved.
  if (tree != plan.target_tree || parents != plan.head_commit) {
    return fail(std::string(kHookChangedCommit));
  }
  QV_TRY_VOID(ensure_checkout_unchanged(plan));
  // The last argument is the expected old value: git moves the branch only if it still names that
  // commit, which covers a change made after the check above.
  QV_TRY(run_checkout_git(top, {"update-ref", "-m", fmt::format("commit: {}", first_line(message)),
                                plan.branch_ref, commit, plan.head_commit}));
  run_post_commit_hook(plan, project_hooks);
  return ok();
}

}  // namespace quorvel::sandbox::cloud
