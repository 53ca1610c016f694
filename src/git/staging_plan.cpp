/*
 * Sorts selected paths into those update-index can stage and those left to git add. plan_staging
 * loads the index into a listing, a Planner picks a road for each path from that listing and from
 * lstat, and the new files then go through check-ignore in one run that settles their side.
 * Whatever the planner cannot settle goes to git add. The listing and the folder states are read
 * once and reused, so a plan describes the checkout as it was while being made and a Planner
 * should not outlive it.
 */
#include "git/staging_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

namespace quorvel::git {
namespace fs = std::filesystem;

// The last path gets its NUL too: "a" and "b" become four bytes. An empty list gives an empty
// string.
std::string nul_separated(const std::vector<std::string>& paths) {
  std::string listed;
  for (const auto& path : paths) {
    listed += path;
    listed += '\0';
  }
  return listed;
}

// The fields are views into `text`, which must outlive them. A last field without its NUL is still
// returned, and a final NUL adds no empty field.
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

namespace {

// ".git" in any case: git refuses it as a path component.
bool is_git_folder_name(std::string_view part) {
  constexpr std::string_view kGit = ".git";
  return part.size() == kGit.size() && std::ranges::equal(part, kGit, [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

}  // namespace

bool is_plain_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  std::size_t start = 0;
  // For "a/b" the parts start at 0 and 2; then start becomes 4, past the size of 3, and the loop
  // ends.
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

namespace {

constexpr unsigned kGitlinkMode = 0160000;

// The index as `git ls-files -s -t` lists it: each entry's mode and whether
// it is in the work tree, and every folder that holds an entry.
struct IndexListing {
  struct Entry {
    unsigned mode = 0;
    bool plain = false;  // stage 0 and in the work tree ("H")
  };
  std::unordered_map<std::string, Entry> entries;
  // Held without a trailing slash: the entry "a/b/c" adds "a" and "a/b".
  std::unordered_set<std::string> folders;
};

Result<IndexListing> list_index(const PlanGitRun& run) {
  const Args args = {"ls-files", "-z", "-s", "-t"};
  auto output = QV_TRY(run(args, std::nullopt));
  if (!output.success()) QV_TRY_VOID(checked_outcome(std::move(output), args));
  IndexListing index;
  for (auto record : split_nul(output.standard_output)) {
    // "H 100644 <id> 0\t<path>"
    const auto tab = record.find('\t');
    if (tab == std::string_view::npos || record.size() < 2) continue;
    std::string path(record.substr(tab + 1));
    IndexListing::Entry entry;
    // The six characters after the tag and its space are read as octal, so "100644" becomes
    // 0100644.
    entry.mode =
        static_cast<unsigned>(std::strtoul(std::string(record.substr(2, 6)).c_str(), nullptr, 8));
    // The stage is the last field before the tab. Any tag other than H, such as S for a
    // skip-worktree entry, leaves the entry not plain.
    entry.plain = record.front() == 'H' && record.substr(0, tab).ends_with(" 0");
    for (auto slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      index.folders.insert(path.substr(0, slash));
    }
    // An unmerged path is listed once per stage; the first record makes the entry and a later one
    // only clears `plain`. The folders are collected above because `path` is moved from here.
    auto [at, inserted] = index.entries.try_emplace(std::move(path), entry);
    if (!inserted) at->second.plain = false;  // unmerged stages
  }
  return index;
}

// Sorts each path to update-index, to git add, or to the new files that
// update-index takes unless the ignore rules exclude them.
class Planner {
 public:
  // Both arguments are kept by reference and must outlive the planner.
  Planner(const fs::path& top, const IndexListing& index) : top_(top), index_(index) {}

  void place(const std::string& path, StagingPlan& plan, std::vector<std::string>& untracked) {
    switch (choose(path)) {
      case Road::update:
        plan.update.push_back(path);
        return;
      case Road::untracked:
        untracked.push_back(path);
        return;
      case Road::add:
        plan.add.push_back(path);
        return;
    }
  }

 private:
  enum class Road { update, untracked, add };
  enum class Folder { directory, missing, other };

  // Index conflicts are ruled out before the path itself is looked at, and each early return hands
  // the path to git add.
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
      // The walk goes on after a missing folder, since a deeper prefix may still be an index
      // entry.
      if (state == Folder::missing) folder_missing = true;
    }
    const auto entry = index_.entries.find(path);
    const bool tracked_file =
        entry != index_.entries.end() && entry->second.plain && entry->second.mode != kGitlinkMode;
    if (entry != index_.entries.end() && !tracked_file) return Road::add;
    // The index has files below this path, so staging it as a file would also have to remove them.
    if (index_.folders.contains(path)) return Road::add;
    struct stat st {};
    // With a folder missing, lstat is not called and errno is not read. A tracked file that is
    // gone is staged as a removal; an untracked one, or an error such as EACCES, is left to git
    // add.
    if (folder_missing || ::lstat((top_ / path).c_str(), &st) != 0) {
      const bool gone = folder_missing || errno == ENOENT || errno == ENOTDIR;
      return gone && tracked_file ? Road::update : Road::add;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return Road::add;
    return tracked_file ? Road::update : Road::untracked;
  }

  // lstat does not follow links, so a linked folder is `other`, as is one that cannot be read. The
  // answer is remembered: a thousand files in one folder cost at most two lstat calls for it.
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
Result<std::unordered_set<std::string>> ignored_among(const PlanGitRun& run,
                                                      const std::vector<std::string>& paths) {
  std::unordered_set<std::string> ignored;
  // No new files, no git run.
  if (paths.empty()) return ignored;
  const Args args = {"check-ignore", "--no-index", "-z", "--stdin"};
  auto output = QV_TRY(run(args, nul_separated(paths)));
  // 1: none of them is ignored.
  if (output.status.code == 1) return ignored;
  if (!output.success()) QV_TRY_VOID(checked_outcome(std::move(output), args));
  for (auto path : split_nul(output.standard_output)) ignored.emplace(path);
  return ignored;
}

}  // namespace

Result<StagingPlan> plan_staging(const fs::path& top, const std::vector<std::string>& paths,
                                 const PlanGitRun& run) {
  const auto index = QV_TRY(list_index(run));
  StagingPlan plan;
  std::vector<std::string> untracked;
  Planner planner(top, index);
  for (const auto& path : paths) planner.place(path, plan, untracked);
  const auto ignored = QV_TRY(ignored_among(run, untracked));
  for (auto& path : untracked) {
    (ignored.contains(path) ? plan.add : plan.update).push_back(std::move(path));
  }
  // The new files were appended after the tracked ones, so the list is out of order until here.
  std::ranges::sort(plan.update);
  return plan;
}

}  // namespace quorvel::git
