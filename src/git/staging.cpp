#include "git/staging.h"

#include <chrono>
#include <mutex>

#include "base/text.h"
#include "git/repository_root.h"
#include "git/runner.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

// Wildcards and ":" magic in a file name must not widen the selection.
const EnvPairs kLiteralPathspecs = {{"GIT_LITERAL_PATHSPECS", "1"}};

// A commit runs the user's pre-commit and commit-msg hooks, which may run
// linters or tests: it gets the remote verbs' limit rather than 30 s.
constexpr std::chrono::seconds kCommitTimeLimit{120};

Result<void> check_selection(const std::vector<std::string>& paths, std::string_view empty) {
  if (paths.empty()) return fail(std::string(empty));
  for (const auto& path : paths) {
    if (path.empty() || path.find('\0') != std::string::npos) {
      return fail(std::string(kInvalidSelectionPath));
    }
  }
  return {};
}

// One git run over the selection: git reads the paths from its standard
// input, NUL-separated, so no selection is too long for a command line.
struct SelectionRun {
  Args args;
  std::string paths;
};

SelectionRun with_paths(Args args, const std::vector<std::string>& paths) {
  args.push_back("--pathspec-from-file=-");
  args.push_back("--pathspec-file-nul");
  std::string listed;
  for (const auto& path : paths) {
    listed += path;
    listed += '\0';
  }
  return {std::move(args), std::move(listed)};
}

// Runs `runs` in order in the top level of `cwd` under the repository's hold
// of the change lock and after the operation guard; the first failure ends it.
Result<void> run_in_top_level(const BranchGuards& guards, const fs::path& cwd,
                              const std::vector<SelectionRun>& runs) {
  const auto held = hold_repository_of(guards.change_lock, cwd);
  if (guards.ensure_no_git_operation) {
    if (auto ok = guards.ensure_no_git_operation(cwd); !ok) return fail(ok.error().text());
  }
  const auto top = repository_root(cwd.string());
  if (!top) return fail(std::string(kNotARepository));
  for (const auto& run : runs) {
    const auto limit =
        run.args.front() == "commit" ? std::optional(kCommitTimeLimit) : std::nullopt;
    if (auto ok = run_git_checked_with_env(*top, kLiteralPathspecs, run.args, limit, run.paths);
        !ok) {
      return fail(ok.error().text());
    }
  }
  return {};
}

}  // namespace

Result<void> stage_paths(const BranchGuards& guards, const fs::path& cwd,
                         const std::vector<std::string>& paths) {
  QV_TRY_VOID(check_selection(paths, kNoFilesSelected));
  return run_in_top_level(guards, cwd, {with_paths({"add", "-A"}, paths)});
}

Result<void> unstage_paths(const BranchGuards& guards, const fs::path& cwd,
                           const std::vector<std::string>& paths) {
  QV_TRY_VOID(check_selection(paths, kNoFilesSelected));
  return run_in_top_level(guards, cwd, {with_paths({"reset", "-q"}, paths)});
}

Result<void> commit_files(const BranchGuards& guards, const fs::path& cwd, std::string_view summary,
                          const std::optional<std::string>& description,
                          const std::vector<std::string>& paths) {
  const std::string message(text::trim(summary));
  if (message.empty()) return fail(std::string(kCommitNeedsSummary));
  QV_TRY_VOID(check_selection(paths, kNoFilesToCommit));
  Args commit = {"commit", "-m", message};
  if (description) {
    const std::string body(text::trim(*description));
    if (!body.empty()) {
      commit.push_back("-m");
      commit.push_back(body);
    }
  }
  return run_in_top_level(guards, cwd,
                          {with_paths({"add", "-A"}, paths), with_paths(std::move(commit), paths)});
}

}  // namespace quorvel::git
