/*
 * Compares a baseline tree with a given head, or with a fresh snapshot of the working tree, and
 * builds the list of changed files. Two git diffs run at once: one supplies paths and statuses,
 * the other line counts, and the two are joined by new path. For a working-tree comparison the
 * files are then ordered by modification time, and the totals are summed last. The parsers are
 * pure text functions that work on NUL-separated output.
 */
#include "git/changes_since.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "git/background.h"
#include "git/queries.h"
#include "git/repository_root.h"
#include "git/runner.h"
#include "git/snapshots.h"
#include "git/trees.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

// Bounds how many stat calls are queued together: 70 files are read in batches of 32, 32 and 6.
constexpr std::size_t kMetadataReadsInFlight = 32;

std::string_view status_name(ChangeStatus status) {
  switch (status) {
    case ChangeStatus::kAdded:
      return "added";
    case ChangeStatus::kDeleted:
      return "deleted";
    case ChangeStatus::kRenamed:
      return "renamed";
    // Shares the final return. Having no default case lets the compiler warn when a new status is
    // not handled.
    case ChangeStatus::kModified:
      break;
  }
  return "modified";
}

struct NumStat {
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  bool binary = false;
};

// Newest first, equal times by path; unreadable files count as the epoch.
void order_by_modification(std::vector<ChangedFile>& files, const fs::path& top) {
  std::vector<timespec> times(files.size());
  for (std::size_t start = 0; start < files.size(); start += kMetadataReadsInFlight) {
    const std::size_t end = std::min(files.size(), start + kMetadataReadsInFlight);
    std::vector<runtime::JoinedFuture<timespec>> reads;
    for (std::size_t i = start; i < end; ++i) {
      // The joined path is captured by value, so each task owns its own.
      reads.push_back(in_background([path = top / files[i].path] {
        struct stat info {};
        // A deleted file has nothing to stat and gets time zero, which puts it after files with
        // real, later times.
        if (::stat(path.c_str(), &info) != 0) return timespec{};
        return info.st_mtim;
      }));
    }
    for (std::size_t i = start; i < end; ++i) times[i] = reads[i - start].get();
  }
  // Indices are sorted instead of the files, so `times` keeps matching `files` by position and the
  // comparison can still read every path. The files are moved only once the order is final.
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    if (times[a].tv_sec != times[b].tv_sec) return times[a].tv_sec > times[b].tv_sec;
    if (times[a].tv_nsec != times[b].tv_nsec) return times[a].tv_nsec > times[b].tv_nsec;
    return files[a].path < files[b].path;
  });
  std::vector<ChangedFile> sorted;
  sorted.reserve(files.size());
  for (auto i : order) sorted.push_back(std::move(files[i]));
  files = std::move(sorted);
}

}  // namespace

nlohmann::ordered_json serialize_file_changes(const ChangeSet& changes) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["base"] = changes.base;
  json["head"] = changes.head;
  auto& files = json["files"] = nlohmann::ordered_json::array();
  for (const auto& file : changes.files) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["path"] = file.path;
    // An absent value is written as an explicit null, so the key is present for every file.
    entry["oldPath"] = file.old_path ? nlohmann::ordered_json(*file.old_path) : nullptr;
    entry["status"] = status_name(file.status);
    entry["added"] = file.added;
    entry["removed"] = file.removed;
    entry["binary"] = file.binary;
    files.push_back(std::move(entry));
  }
  json["added"] = changes.added;
  json["removed"] = changes.removed;
  json["top"] = changes.top ? nlohmann::ordered_json(*changes.top) : nullptr;
  return json;
}

std::vector<ChangedFile> parse_name_status(std::string_view output) {
  const auto pieces = nul_separated_pieces(output);
  std::vector<ChangedFile> files;
  // The loop has no step of its own, because a record takes two pieces or three. "M", "a.txt"
  // gives one modified file; "R087", "old.txt", "new.txt" gives one rename with both paths. The
  // prefix test is needed because a rename's letter is followed by a similarity score.
  for (std::size_t i = 0; i < pieces.size();) {
    const std::string_view status = pieces[i++];
    const bool moved = status.starts_with('R') || status.starts_with('C');
    ChangedFile file;
    if (moved) {
      // A record cut off at the end is dropped, and the files parsed before it are kept.
      if (i + 1 >= pieces.size()) break;
      file.old_path = std::string(pieces[i++]);
      file.path = std::string(pieces[i++]);
      file.status = ChangeStatus::kRenamed;
    } else {
      if (i >= pieces.size()) break;
      file.path = std::string(pieces[i++]);
      file.status = status.starts_with('A')   ? ChangeStatus::kAdded
                    : status.starts_with('D') ? ChangeStatus::kDeleted
                                              : ChangeStatus::kModified;
    }
    files.push_back(std::move(file));
  }
  return files;
}

void apply_numstat(std::vector<ChangedFile>& files, std::string_view output) {
  const auto pieces = nul_separated_pieces(output);
  std::map<std::string, NumStat, std::less<>> stats;
  // An ordinary piece holds all three fields: "3<tab>1<tab>a.txt" means 3 added and 1 removed.
  // Only the first two tabs split it, so a path may itself contain tabs.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    const auto first_tab = piece.find('\t');
    if (first_tab == std::string_view::npos) continue;
    const auto second_tab = piece.find('\t', first_tab + 1);
    if (second_tab == std::string_view::npos) continue;
    const std::string_view added = piece.substr(0, first_tab);
    const std::string_view removed = piece.substr(first_tab + 1, second_tab - first_tab - 1);
    std::string_view path = piece.substr(second_tab + 1);
    if (path.empty()) {
      // A rename: the old path, then the new one, as pieces of their own.
      if (i + 2 >= pieces.size()) break;
      path = pieces[i + 2];
      // Skips the two path pieces, and the loop's own step then moves to the next record. For
      // "5<tab>2<tab>", "old.txt", "new.txt" the counts are stored under "new.txt", matching
      // `ChangedFile::path`.
      i += 2;
    }
    // Git prints "-" for both counts of a binary file, so they become 0 and the flag tells it
    // apart from a file with no changed lines.
    stats.insert_or_assign(std::string(path),
                           NumStat{parse_unsigned_count(added).value_or(0),
                                   parse_unsigned_count(removed).value_or(0), added == "-"});
  }
  for (auto& file : files) {
    // A file without a matching record keeps the counts it already had.
    if (auto found = stats.find(file.path); found != stats.end()) {
      file.added = found->second.added;
      file.removed = found->second.removed;
      file.binary = found->second.binary;
    }
  }
}

Result<bool> object_exists(const fs::path& cwd, const std::string& id) {
  // `cat-file -e` prints nothing; its exit status is the answer, so an empty output still means
  // the object exists.
  return QV_TRY(run_git(cwd, {"cat-file", "-e", id})).has_value();
}

Result<ChangeSet> collect_changes_since(const fs::path& cwd, const std::string& baseline,
                                        const std::optional<std::string>& head) {
  // Both ids are checked before any snapshot or diff, so a malformed one costs no git run.
  if (!is_tree_id(baseline)) return fail("invalid baseline id");
  if (head && !is_tree_id(*head)) return fail("invalid head id");
  ChangeSet changes;
  changes.base = baseline;
  if (head) {
    changes.head = *head;
  } else {
    auto snapshot = snapshot_working_tree(cwd);
    if (!snapshot) return fail("could not snapshot the working tree");
    changes.head = *snapshot;
  }
  // Both tasks read `changes.head` by reference, so it must be settled before they start and left
  // alone until both are collected.
  auto names = in_background([&] {
    return run_git(cwd, {"diff", "-M", "-z", "--name-status", baseline, changes.head, "--"});
  });
  auto counts = in_background([&] {
    return run_git(cwd, {"diff", "-M", "-z", "--numstat", baseline, changes.head, "--"});
  });
  auto names_run = names.get();
  auto counts_run = counts.get();
  const auto names_text = QV_TRY(std::move(names_run));
  const auto counts_text = QV_TRY(std::move(counts_run));
  if (!names_text || !counts_text) {
    // A failed diff may just mean that git has removed one of the trees. Checking both ids
    // separates that case, which has its own message, from other diff failures.
    if (!QV_TRY(object_exists(cwd, baseline)) || !QV_TRY(object_exists(cwd, changes.head)))
      return fail(std::string(kSnapshotCollected));
    return fail(!names_text ? "git diff --name-status failed" : "git diff --numstat failed");
  }
  changes.files = parse_name_status(*names_text);
  // Must follow parse_name_status, since it only fills in entries that already exist.
  apply_numstat(changes.files, *counts_text);
  if (auto top = repository_root(cwd.string())) changes.top = *top;
  // Modification times describe the working tree, so they order the files only when the head was
  // snapshotted from it. With a given head, or no known top level, git's order stays.
  if (!head && changes.top) order_by_modification(changes.files, *changes.top);
  // Files with 3 added and 1 removed and with 5 added and 2 removed give totals of 8 and 3; binary
  // files add nothing.
  for (const auto& file : changes.files) {
    changes.added += file.added;
    changes.removed += file.removed;
  }
  return changes;
}

}  // namespace quorvel::git
