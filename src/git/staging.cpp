#include "git/staging.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "base/text.h"
#include "git/private_index.h"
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
  EnvPairs env = {};  // before each run's own

  Result<process::Output> operator()(
      const Args& args, const EnvPairs& own = {}, std::optional<std::string> input = std::nullopt,
      std::optional<std::chrono::seconds> limit = std::nullopt) const {
    EnvPairs all = env;
    all.insert(all.end(), own.begin(), own.end());
    return run_git_output(top, all, args, limit, std::move(input), label);
  }
  Runs with_label(std::string other) const { return {top, std::move(other), env}; }
  // The runs on another index file than the repository's.
  Runs on_index(const fs::path& index) const {
    Runs runs = *this;
    runs.env.emplace_back("GIT_INDEX_FILE", index.string());
    return runs;
  }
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

// What a step that rewrites the index reports when it has run: nothing, or
// an error to report after its index is put in place (git add staged what
// it could). A step that fails leaves its index unused.
using Reported = std::optional<Error>;

// What `git add -A -- paths` gives, in time linear in the selection: git
// add's pathspec matching grows with paths times files, so only the paths
// that need its judgement go to it, and update-index stages the rest.
Result<Reported> add_selection(const Runs& runs, const std::vector<std::string>& paths) {
  const auto plan = QV_TRY(plan_staging(runs.top, paths, [&](const Args& args, auto input) {
    return runs(args, {}, std::move(input));
  }));
  Reported reported;
  if (!plan.add.empty()) {
    const Args add = {"add", "-A"};
    auto output = QV_TRY(run_with_paths(runs, add, plan.add));
    if (!output.success()) {
      const bool staged_the_rest = output.status.code == kAddedWithErrors;
      auto failed = checked_outcome(std::move(output), add);
      if (!staged_the_rest) return fail(failed.error());
      reported = failed.error();
    }
  }
  if (!plan.update.empty()) {
    const Args update = {"update-index", "--add", "--remove", "-z", "--stdin"};
    QV_TRY_VOID(
        checked_outcome(runs(update, update_index_env(), nul_separated(plan.update)), update));
  }
  return reported;
}

Result<std::string> git_line(const Runs& runs, const Args& args) {
  auto output = QV_TRY(runs(args));
  if (!output.success()) QV_TRY_VOID(checked_outcome(std::move(output), args));
  return std::string(text::trim(output.standard_output));
}

// The repository's index and the command's own folder for its copies, beside
// it in the git folder (as git's own partial commits keep theirs). Copies
// that processes which ended left there go first.
struct PrivatePlace {
  fs::path index;
  PrivateIndexFolder work;
};

Result<PrivatePlace> private_place(const Runs& runs) {
  const fs::path git_folder = QV_TRY(git_line(runs, {"rev-parse", "--absolute-git-dir"}));
  remove_left_private_indexes(git_folder);
  auto work = QV_TRY(PrivateIndexFolder::create(git_folder));
  return PrivatePlace{git_folder / "index", std::move(work)};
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
Result<void> commit_selection(const Runs& runs, const PrivatePlace& place,
                              const std::vector<std::string>& paths, const Args& commit) {
  const auto base = QV_TRY(base_tree(runs));
  const auto restore =
      QV_TRY(staged_changes_undone(runs, base, chosen_paths(paths), Changes::kOthers));
  const fs::path index = place.work.file("commit");
  QV_TRY(copy_index(place.index, index));
  const EnvPairs env = {{"GIT_LITERAL_PATHSPECS", "1"}, {"GIT_INDEX_FILE", index.string()}};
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
Result<Reported> reset_selection(const Runs& runs, const std::vector<std::string>& paths) {
  if (!std::ranges::all_of(paths, [](const std::string& path) { return is_plain_path(path); })) {
    const Args reset = {"reset", "-q"};
    QV_TRY_VOID(checked_outcome(run_with_paths(runs, reset, paths), reset));
    return Reported();
  }
  const auto base = QV_TRY(base_tree(runs));
  const std::unordered_set<std::string> chosen(paths.begin(), paths.end());
  const auto restore = QV_TRY(staged_changes_undone(runs, base, chosen, Changes::kChosen));
  if (restore.empty()) return Reported();
  const Args info = {"update-index", "-z", "--index-info"};
  QV_TRY_VOID(checked_outcome(runs(info, {}, restore), info));
  const Args refresh = {"update-index", "-q", "--refresh"};
  QV_TRY_VOID(checked_outcome(runs(refresh), refresh));
  return Reported();
}

// How often a rewrite starts again on a fresh copy when another program
// wrote the index while it ran.
constexpr int kIndexRewrites = 3;

// The user's index written once: `step` runs on a private copy of it, which
// is then put in place under the index's lock, unless the step changed
// nothing. Another program's write meanwhile is never overwritten: the step
// runs again on a copy of that.
template <typename Step>
Result<void> rewrite_index_once(const Runs& runs, const PrivatePlace& place, Step step) {
  const fs::path copy = place.work.file("index");
  for (int attempt = 0; attempt < kIndexRewrites; ++attempt) {
    const IndexStamp before = QV_TRY(copy_index(place.index, copy));
    const IndexStamp copied = stamp_index(copy);
    Reported reported = QV_TRY(step(runs.on_index(copy)));
    const IndexStamp after = stamp_index(copy);
    const bool written = after.exists && after != copied;
    if (!written || QV_TRY(put_index_in_place(copy, place.index, before))) {
      if (reported) return fail(std::move(*reported));
      return {};
    }
  }
  return fail(std::string(kIndexChangedMeanwhile));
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

// The selection staged as one write of the user's index.
Result<void> add_once(const Runs& runs, const std::vector<std::string>& paths) {
  const auto place = QV_TRY(private_place(runs));
  return rewrite_index_once(runs, place,
                            [&](const Runs& on_copy) { return add_selection(on_copy, paths); });
}

}  // namespace

Result<void> stage_paths(const BranchGuards& guards, const fs::path& cwd,
                         const std::vector<std::string>& paths) {
  QV_TRY_VOID(check_selection(paths, kNoFilesSelected));
  return in_top_level(guards, cwd, "add",
                      [&](const Runs& runs) { return add_once(runs, distinct(paths)); });
}

Result<void> add_paths_in_top_level(const fs::path& top, const std::vector<std::string>& paths) {
  return add_once(Runs{top, "git add"}, paths);
}

Result<void> unstage_paths(const BranchGuards& guards, const fs::path& cwd,
                           const std::vector<std::string>& paths) {
  QV_TRY_VOID(check_selection(paths, kNoFilesSelected));
  return in_top_level(guards, cwd, "reset", [&](const Runs& runs) -> Result<void> {
    const auto place = QV_TRY(private_place(runs));
    const auto selection = distinct(paths);
    return rewrite_index_once(
        runs, place, [&](const Runs& on_copy) { return reset_selection(on_copy, selection); });
  });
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
    const auto place = QV_TRY(private_place(runs));
    QV_TRY_VOID(rewrite_index_once(runs.with_label("git add"), place, [&](const Runs& on_copy) {
      return add_selection(on_copy, selection);
    }));
    return commit_selection(runs, place, selection, commit);
  });
}

}  // namespace quorvel::git
