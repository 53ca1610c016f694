#include "git/staging.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "base/text.h"
#include "git/repository_root.h"
#include "git/runner.h"
#include "git/staging_plan.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

// Wildcards and ":" magic in a file name must not widen the selection.
const EnvPairs kLiteralPathspecs = {{"GIT_LITERAL_PATHSPECS", "1"}};

// A commit runs the user's pre-commit and commit-msg hooks, which may run
// linters or tests: it gets the remote verbs' limit rather than 30 s.
constexpr std::chrono::seconds kCommitTimeLimit{120};

// git add's exit status when it staged what it could and reports the rest
// (ignored files named in the selection); any other failure staged nothing.
constexpr int kAddedWithErrors = 1;

Result<void> check_selection(const std::vector<std::string>& paths, std::string_view empty) {
  if (paths.empty()) return fail(std::string(empty));
  for (const auto& path : paths) {
    if (path.empty() || path.find('\0') != std::string::npos) {
      return fail(std::string(kInvalidSelectionPath));
    }
  }
  return {};
}

// git takes a path named twice as named once.
std::vector<std::string> distinct(std::vector<std::string> paths) {
  std::ranges::sort(paths);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// The git runs of one command, in its top level; a time-out is named after
// the command's own git verb ("git add did not finish within 30s"), whichever
// run of it passed its limit.
struct Runs {
  fs::path top;
  std::string label;

  Result<process::Output> operator()(
      const Args& args, const EnvPairs& env = {}, std::optional<std::string> input = std::nullopt,
      std::optional<std::chrono::seconds> limit = std::nullopt) const {
    return run_git_output(top, env, args, limit, std::move(input), label);
  }
  Runs with_label(std::string other) const { return {top, std::move(other)}; }
};

// git reads the paths from its standard input, NUL-separated, so no
// selection is too long for a command line.
Result<process::Output> run_with_paths(const Runs& runs, Args args,
                                       const std::vector<std::string>& paths) {
  args.push_back("--pathspec-from-file=-");
  args.push_back("--pathspec-file-nul");
  return runs(args, kLiteralPathspecs, nul_separated(paths));
}

// update-index frees its compression buffers after each file, and glibc
// hands the top of the heap back to the system each time: for many small
// files that doubles its time. A higher trim threshold keeps the memory.
EnvPairs update_index_env() {
  constexpr std::string_view kKeepFreedMemory = "glibc.malloc.trim_threshold=33554432";
  const char* inherited = std::getenv("GLIBC_TUNABLES");
  std::string tunables = inherited && *inherited ? std::string(inherited) + ":" : std::string();
  tunables += kKeepFreedMemory;
  EnvPairs env = kLiteralPathspecs;
  env.emplace_back("GLIBC_TUNABLES", std::move(tunables));
  return env;
}

// What `git add -A -- paths` gives, in time linear in the selection: git
// add's pathspec matching grows with paths times files, so only the paths
// that need its judgement go to it, and update-index stages the rest.
Result<void> add_selection(const Runs& runs, const std::vector<std::string>& paths) {
  const auto plan = QV_TRY(plan_staging(runs.top, paths, [&](const Args& args, auto input) {
    return runs(args, {}, std::move(input));
  }));
  std::optional<Error> reported;
  if (!plan.add.empty()) {
    const Args add = {"add", "-A"};
    auto output = QV_TRY(run_with_paths(runs, add, plan.add));
    if (!output.success()) {
      const bool staged_the_rest = output.status.code == kAddedWithErrors;
      auto failed = checked_outcome(std::move(output), add);
      if (!staged_the_rest) return failed;
      reported = failed.error();
    }
  }
  if (!plan.update.empty()) {
    const Args update = {"update-index", "--add", "--remove", "-z", "--stdin"};
    QV_TRY_VOID(
        checked_outcome(runs(update, update_index_env(), nul_separated(plan.update)), update));
  }
  if (reported) return fail(std::move(*reported));
  return {};
}

// A private copy of the index for one commit, in the git folder as git's
// own partial commits keep theirs; removed, with its lock, when dropped.
class CommitIndex {
 public:
  static Result<CommitIndex> copy_of(const fs::path& git_folder) {
    std::string pattern = (git_folder / "quorvel-commit-index-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return fail(Error::from_errno(errno).context("could not create the commit index"));
    ::close(fd);
    CommitIndex index{fs::path(pattern)};
    std::error_code error;
    const fs::path real = git_folder / "index";
    if (fs::exists(real, error)) {
      fs::copy_file(real, index.path_, fs::copy_options::overwrite_existing, error);
    } else {
      fs::remove(index.path_, error);  // no index yet: git reads a missing one as empty
    }
    if (error) return fail(Error::message(error.message()).context("could not copy the index"));
    return index;
  }
  CommitIndex(CommitIndex&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  CommitIndex& operator=(CommitIndex&&) = delete;
  ~CommitIndex() {
    if (path_.empty()) return;
    std::error_code error;
    fs::remove(path_, error);
    fs::remove(path_.string() + ".lock", error);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit CommitIndex(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

Result<std::string> git_line(const Runs& runs, const Args& args) {
  auto output = QV_TRY(runs(args));
  if (!output.success()) QV_TRY_VOID(checked_outcome(std::move(output), args));
  return std::string(text::trim(output.standard_output));
}

// The tree the commit starts from: HEAD's, or the empty tree on a branch
// with no commit yet.
Result<std::string> base_tree(const Runs& runs) {
  auto head = QV_TRY(runs({"rev-parse", "-q", "--verify", "HEAD^{tree}"}));
  if (head.success()) return std::string(text::trim(head.standard_output));
  return git_line(runs, {"hash-object", "-t", "tree", "/dev/null"});
}

// A path as git reads it in a pathspec: without "." and empty components,
// ".." taking back the one before; nothing when it leaves the top level.
std::optional<std::string> normalised(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string joined;
  for (const auto part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

// The selected paths as the commit matches them; a folder takes in
// everything under it, as it does in git's pathspecs.
std::unordered_set<std::string> chosen_paths(const std::vector<std::string>& paths) {
  std::unordered_set<std::string> chosen;
  for (const auto& path : paths) {
    if (is_plain_path(path)) {
      chosen.insert(path);
    } else if (auto plain = normalised(path)) {
      chosen.insert(std::move(*plain));
    }
  }
  return chosen;
}

bool is_chosen(const std::unordered_set<std::string>& chosen, std::string_view path) {
  if (chosen.contains(std::string(path)) || chosen.contains(std::string())) return true;
  for (auto slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    if (chosen.contains(std::string(path.substr(0, slash)))) return true;
  }
  return false;
}

// index-info lines that put staged changes back to the base tree's version
// (mode 0 removes an added path): those of the chosen paths, or of all the
// others.
enum class Changes { kChosen, kOthers };
Result<std::string> staged_changes_undone(const Runs& runs, const std::string& base,
                                          const std::unordered_set<std::string>& chosen,
                                          Changes which) {
  const Args args = {"diff-index", "--cached", "-z", "--no-renames", "--ignore-submodules=none",
                     base};
  auto output = QV_TRY(runs(args));
  if (!output.success()) QV_TRY_VOID(checked_outcome(std::move(output), args));
  std::string lines;
  const auto fields = split_nul(output.standard_output);
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    // ":<old mode> <new mode> <old id> <new id> <status>", then the path.
    const auto record = fields[i];
    const auto path = fields[i + 1];
    if (record.size() < 2 || is_chosen(chosen, path) != (which == Changes::kChosen)) continue;
    const auto old_mode_end = record.find(' ');
    const auto old_id_start = record.find(' ', old_mode_end + 1) + 1;
    const auto old_id_end = record.find(' ', old_id_start);
    if (old_mode_end == std::string_view::npos || old_id_end == std::string_view::npos) continue;
    lines += record.substr(1, old_mode_end - 1);
    lines += ' ';
    lines += record.substr(old_id_start, old_id_end - old_id_start);
    lines += '\t';
    lines += path;
    lines += '\0';
  }
  return lines;
}

// What `git commit -- paths` gives once the paths are staged: a commit of
// the base tree with the selection's staged entries, the other staged
// changes left staged. git's own partial commit matches every path against
// every entry; this builds its index from one listing instead.
Result<void> commit_selection(const Runs& runs, const std::vector<std::string>& paths,
                              const Args& commit) {
  const fs::path git_folder = QV_TRY(git_line(runs, {"rev-parse", "--absolute-git-dir"}));
  const auto base = QV_TRY(base_tree(runs));
  const auto restore =
      QV_TRY(staged_changes_undone(runs, base, chosen_paths(paths), Changes::kOthers));
  const auto index = QV_TRY(CommitIndex::copy_of(git_folder));
  const EnvPairs env = {{"GIT_LITERAL_PATHSPECS", "1"}, {"GIT_INDEX_FILE", index.path().string()}};
  if (!restore.empty()) {
    const Args info = {"update-index", "-z", "--index-info"};
    QV_TRY_VOID(checked_outcome(runs(info, env, restore), info));
  }
  return checked_outcome(runs(commit, env, std::nullopt, kCommitTimeLimit), commit);
}

// What `git reset -q -- paths` gives: the chosen paths' entries as the base
// tree has them, the index refreshed. git reset's pathspec matching grows
// with paths times entries; this reads the staged changes once. A path
// spelled unusually is git reset's to judge.
Result<void> reset_selection(const Runs& runs, const std::vector<std::string>& paths) {
  if (!std::ranges::all_of(paths, [](const std::string& path) { return is_plain_path(path); })) {
    const Args reset = {"reset", "-q"};
    return checked_outcome(run_with_paths(runs, reset, paths), reset);
  }
  const auto base = QV_TRY(base_tree(runs));
  const std::unordered_set<std::string> chosen(paths.begin(), paths.end());
  const auto restore = QV_TRY(staged_changes_undone(runs, base, chosen, Changes::kChosen));
  if (restore.empty()) return {};
  const Args info = {"update-index", "-z", "--index-info"};
  QV_TRY_VOID(checked_outcome(runs(info, {}, restore), info));
  const Args refresh = {"update-index", "-q", "--refresh"};
  return checked_outcome(runs(refresh), refresh);
}

// The guard, then the top level, under the repository's hold of the change
// lock; `work` runs in the top level and its error is the one sentence.
template <typename Work>
Result<void> in_top_level(const BranchGuards& guards, const fs::path& cwd, std::string_view verb,
                          Work work) {
  const auto held = hold_repository_of(guards.change_lock, cwd);
  if (guards.ensure_no_git_operation) {
    if (auto ok = guards.ensure_no_git_operation(cwd); !ok) return fail(ok.error().text());
  }
  const auto top = repository_root(cwd.string());
  if (!top) return fail(std::string(kNotARepository));
  const Runs runs{fs::path(*top), "git " + std::string(verb)};
  if (auto done = work(runs); !done) return fail(done.error().text());
  return {};
}

}  // namespace

Result<void> stage_paths(const BranchGuards& guards, const fs::path& cwd,
                         const std::vector<std::string>& paths) {
  QV_TRY_VOID(check_selection(paths, kNoFilesSelected));
  return in_top_level(guards, cwd, "add",
                      [&](const Runs& runs) { return add_selection(runs, distinct(paths)); });
}

Result<void> add_paths_in_top_level(const fs::path& top, const std::vector<std::string>& paths) {
  return add_selection(Runs{top, "git add"}, paths);
}

Result<void> unstage_paths(const BranchGuards& guards, const fs::path& cwd,
                           const std::vector<std::string>& paths) {
  QV_TRY_VOID(check_selection(paths, kNoFilesSelected));
  return in_top_level(guards, cwd, "reset",
                      [&](const Runs& runs) { return reset_selection(runs, distinct(paths)); });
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
  return in_top_level(guards, cwd, "commit", [&](const Runs& runs) -> Result<void> {
    const auto selection = distinct(paths);
    QV_TRY_VOID(add_selection(runs.with_label("git add"), selection));
    return commit_selection(runs, selection, commit);
  });
}

}  // namespace quorvel::git
