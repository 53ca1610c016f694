/*
 * Runs git for one directory and turns a failed start, a time-out or a non-zero exit into an error
 * the caller can show. The run helpers are layered: the UTF-8 reader calls the standard-output
 * reader, which calls the spawner with the default limit. Opening a workspace asks git three
 * questions through them and remembers the answers by directory. The operation guard builds on
 * that, looking at marker files first and at the index second.
 */
#include "git/git_workspace.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <system_error>

#include "base/bounded_cache.h"
#include "base/text.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

using WorkspaceCache = BoundedCache<GitWorkspace>;

WorkspaceCache& workspace_cache() {
  static WorkspaceCache cache;
  return cache;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool path_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Result<std::string> canonical_text(const std::string& path) {
  std::error_code error;
  auto canonical = fs::canonical(path, error);
  if (error) return fail(Error::message(error.message()));
  return canonical.string();
}

}  // namespace

Result<process::Output> spawn_workspace_git(const fs::path& dir, const Args& args,
                                            const std::optional<std::string>& index_file) {
  return spawn_workspace_git_within(dir, args, index_file, kGitViewTimeLimit);
}

Result<process::Output> spawn_workspace_git_within(const fs::path& dir, const Args& args,
                                                   const std::optional<std::string>& index_file,
                                                   std::chrono::milliseconds limit) {
  process::Command command = new_git_command(dir, args);
  // Held in a local until the function returns, so that it outlasts the git run below.
  const auto credential_file = QV_TRY(attach_remote_credentials(command, dir, args));
  command.current_dir(dir);
  command.standard_input(process::Stdio::null);
  // With literal pathspecs a file named "*.txt" matches only itself. The editor "true" exits 0 at
  // once, so git takes a prepared message unchanged instead of waiting.
  command.env("GIT_TERMINAL_PROMPT", "0")
      .env("GIT_EDITOR", "true")
      .env("GIT_LITERAL_PATHSPECS", "1")
      .env("GIT_OPTIONAL_LOCKS", "0");
  if (index_file) command.env("GIT_INDEX_FILE", *index_file);
  process::RunOptions options;
  options.time_limit = limit;
  auto output = run_git_command(std::move(command), std::move(options), dir);
  if (!output) return fail(Error::with_cause(std::string(kCouldNotStartGit), output.error()));
  if (output->timed_out) return fail(std::string(kGitViewTimedOut));
  return std::move(*output);
}

Result<std::string> run_workspace_git(const fs::path& dir, const Args& args,
                                      const std::optional<std::string>& index_file) {
  auto output = QV_TRY(spawn_workspace_git(dir, args, index_file));
  if (output.status.success()) return std::move(output.standard_output);
  return fail(std::string(text::trim(text::to_valid_utf8(output.standard_error))));
}

Result<std::string> require_utf8_git_name(const fs::path& dir, const Args& args) {
  auto output = QV_TRY(run_workspace_git(dir, args));
  // Checked on the raw bytes before trimming, so a bad name is an error and never reaches the
  // cache altered.
  if (!text::is_valid_utf8(output)) {
    return fail(Error::with_cause(std::string(kNonUtf8GitName),
                                  Error::message("the output is not valid UTF-8")));
  }
  return std::string(text::trim(output));
}

Result<GitWorkspace> open_git_workspace(const std::string& dir) {
  WorkspaceCache& cache = workspace_cache();
  const std::optional<GitWorkspace> cached = cache.get(dir);
  // The key is the text of `dir` as given, so two spellings of one folder have separate entries.
  // If either folder has gone, git is asked again and the entry is put anew.
  if (cached && is_directory(cached->root) && is_directory(cached->git_dir)) return *cached;

  GitWorkspace workspace;
  workspace.root =
      QV_TRY(canonical_text(QV_TRY(require_utf8_git_name(dir, {"rev-parse", "--show-toplevel"}))));
  workspace.git_dir = QV_TRY(
      canonical_text(QV_TRY(require_utf8_git_name(dir, {"rev-parse", "--absolute-git-dir"}))));
  // Not made canonical, since that fails for a missing file and a new repository may have no index
  // yet.
  workspace.index_path = QV_TRY(
      require_utf8_git_name(dir, {"rev-parse", "--path-format=absolute", "--git-path", "index"}));
  cache.put(dir, workspace);
  return workspace;
}

std::string_view operation_name(GitOperation operation) {
  switch (operation) {
    case GitOperation::kMerge:
      return "merge";
    case GitOperation::kUnsupported:
      return "unsupported";
    case GitOperation::kNone:
      break;
  }
  return "none";
}

GitOperation detect_git_operation(const fs::path& git_dir) {
  // These come before MERGE_HEAD: a folder with both "rebase-merge" and MERGE_HEAD is unsupported,
  // not a merge.
  for (std::string_view marker :
       {"rebase-merge", "rebase-apply", "CHERRY_PICK_HEAD", "REVERT_HEAD", "sequencer"}) {
    if (path_exists(git_dir / marker)) return GitOperation::kUnsupported;
  }
  return path_exists(git_dir / "MERGE_HEAD") ? GitOperation::kMerge : GitOperation::kNone;
}

Result<void> ensure_no_git_operation(const fs::path& dir) {
  const auto workspace = QV_TRY(open_git_workspace(dir.string()));
  if (detect_git_operation(workspace.git_dir) != GitOperation::kNone) {
    return fail(std::string(kGitOperationInProgress));
  }
  // Conflicts can exist with no marker file, for example after a stash is applied. It runs at the
  // root because ls-files lists only what is below its current folder.
  const auto unmerged = QV_TRY(run_workspace_git(workspace.root, {"ls-files", "--unmerged", "-z"}));
  if (!unmerged.empty()) return fail(std::string(kGitOperationInProgress));
  return {};
}

}  // namespace quorvel::git
