#include "git/staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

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

// git add's exit status when it staged what it could and reports the rest
// (ignored files named in the selection); any other failure staged nothing.
constexpr int kAddedWithErrors = 1;

constexpr unsigned kGitlinkMode = 0160000;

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

std::string nul_separated(const std::vector<std::string>& paths) {
  std::string listed;
  for (const auto& path : paths) {
    listed += path;
    listed += '\0';
  }
  return listed;
}

std::vector<std::string_view> split_nul(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const auto end = text.find('\0');
    fields.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return fields;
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

// The index as `git ls-files -s -t` lists it: each entry's mode and whether
// it is in the work tree, and every folder that holds an entry.
struct IndexListing {
  struct Entry {
    unsigned mode = 0;
    bool plain = false;  // stage 0 and in the work tree ("H")
  };
  std::unordered_map<std::string, Entry> entries;
  std::unordered_set<std::string> folders;
};

Result<IndexListing> list_index(const Runs& runs) {
  const Args args = {"ls-files", "-z", "-s", "-t"};
  auto output = QV_TRY(runs(args));
  if (!output.success()) QV_TRY_VOID(checked_outcome(std::move(output), args));
  IndexListing index;
  for (auto record : split_nul(output.standard_output)) {
    // "H 100644 <id> 0\t<path>"
    const auto tab = record.find('\t');
    if (tab == std::string_view::npos || record.size() < 2) continue;
    std::string path(record.substr(tab + 1));
    IndexListing::Entry entry;
    entry.mode =
        static_cast<unsigned>(std::strtoul(std::string(record.substr(2, 6)).c_str(), nullptr, 8));
    entry.plain = record.front() == 'H' && record.substr(0, tab).ends_with(" 0");
    for (auto slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      index.folders.insert(path.substr(0, slash));
    }
    auto [at, inserted] = index.entries.try_emplace(std::move(path), entry);
    if (!inserted) at->second.plain = false;  // unmerged stages
  }
  return index;
}

// ".git" in any case: git refuses it as a path component.
bool is_git_folder_name(std::string_view part) {
  constexpr std::string_view kGit = ".git";
  return part.size() == kGit.size() && std::ranges::equal(part, kGit, [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

// A path written as git writes it: no leading, trailing or doubled "/", no
// "." or ".." and no ".git" component.
bool is_plain_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (is_git_folder_name(part)) return false;
    start = end + 1;
  }
  return true;
}

// The selection split by who stages it: update-index takes tracked files
// and new files in plain folders exactly as git add would; folders, paths
// git add would refuse or expand, and anything unusual stay with git add.
struct StagingPlan {
  std::vector<std::string> update;
  std::vector<std::string> untracked;  // for update-index unless ignored
  std::vector<std::string> add;
};

class Planner {
 public:
  Planner(const fs::path& top, const IndexListing& index) : top_(top), index_(index) {}

  void place(const std::string& path, StagingPlan& plan) {
    road_of(plan, choose(path)).push_back(path);
  }

 private:
  enum class Road { update, untracked, add };
  enum class Folder { directory, missing, other };

  static std::vector<std::string>& road_of(StagingPlan& plan, Road road) {
    switch (road) {
      case Road::update:
        return plan.update;
      case Road::untracked:
        return plan.untracked;
      case Road::add:
        break;
    }
    return plan.add;
  }

  Road choose(const std::string& path) {
    if (!is_plain_path(path)) return Road::add;
    bool folder_missing = false;
    for (auto slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const std::string folder = path.substr(0, slash);
      // A tracked file or submodule where the path needs a folder.
      if (index_.entries.contains(folder)) return Road::add;
      const auto state = folder_state(folder);
      if (state == Folder::other) return Road::add;
      if (state == Folder::missing) folder_missing = true;
    }
    const auto entry = index_.entries.find(path);
    const bool tracked_file =
        entry != index_.entries.end() && entry->second.plain && entry->second.mode != kGitlinkMode;
    if (entry != index_.entries.end() && !tracked_file) return Road::add;
    if (index_.folders.contains(path)) return Road::add;
    struct stat st {};
    if (folder_missing || ::lstat((top_ / path).c_str(), &st) != 0) {
      const bool gone = folder_missing || errno == ENOENT || errno == ENOTDIR;
      return gone && tracked_file ? Road::update : Road::add;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return Road::add;
    return tracked_file ? Road::update : Road::untracked;
  }

  Folder folder_state(const std::string& folder) {
    if (auto known = folders_.find(folder); known != folders_.end()) return known->second;
    Folder state = Folder::other;
    struct stat st {};
    if (::lstat((top_ / folder).c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) state = Folder::missing;
    } else if (S_ISDIR(st.st_mode)) {
      // A repository of its own inside the checkout is git add's to judge.
      struct stat nested {};
      const bool repository = ::lstat((top_ / folder / ".git").c_str(), &nested) == 0;
      state = repository ? Folder::other : Folder::directory;
    }
    folders_.emplace(folder, state);
    return state;
  }

  const fs::path& top_;
  const IndexListing& index_;
  std::unordered_map<std::string, Folder> folders_;
};

// The untracked paths that the ignore rules exclude; git add refuses them.
Result<std::unordered_set<std::string>> ignored_among(const Runs& runs,
                                                      const std::vector<std::string>& paths) {
  std::unordered_set<std::string> ignored;
  if (paths.empty()) return ignored;
  const Args args = {"check-ignore", "--no-index", "-z", "--stdin"};
  auto output = QV_TRY(runs(args, {}, nul_separated(paths)));
  // 1: none of them is ignored.
  if (output.status.code == 1) return ignored;
  if (!output.success()) QV_TRY_VOID(checked_outcome(std::move(output), args));
  for (auto path : split_nul(output.standard_output)) ignored.emplace(path);
  return ignored;
}

Result<StagingPlan> plan_staging(const Runs& runs, const std::vector<std::string>& paths) {
  const auto index = QV_TRY(list_index(runs));
  StagingPlan plan;
  Planner planner(runs.top, index);
  for (const auto& path : paths) planner.place(path, plan);
  const auto ignored = QV_TRY(ignored_among(runs, plan.untracked));
  for (auto& path : plan.untracked) {
    (ignored.contains(path) ? plan.add : plan.update).push_back(std::move(path));
  }
  plan.untracked.clear();
  std::ranges::sort(plan.update);
  return plan;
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
  const auto plan = QV_TRY(plan_staging(runs, paths));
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
