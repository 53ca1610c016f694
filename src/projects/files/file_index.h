// The live file index of one working directory, and the process-wide
// registry of at most four of them that the prompt composer's "@" mentions
// search. An index lists the files below its root as git sees them (tracked
// and untracked, ignored files left out) or, outside a repository, every
// file but those of ".git" folders. Its first scan runs on its own thread
// (a large tree's untracked files listed by several gits at once); an
// inotify watcher then rescans with one git once changes have settled (also
// those made to a folder while it was being listed), so the list stays
// current while the index lives. Indexes keep no history of searches
// or picks. The settling, the first search's wait and the registry's idle
// times are read from a clock (the real one unless a test sets another).
//
// Threads: every function may be called from any thread. A `FileIndex` is
// shared: the registry holds one reference and each running search its own;
// the last reference to go stops the scan and the watcher.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "platform/command/command.h"

namespace quorvel::projects {

inline constexpr std::string_view kCouldNotStartIndexing =
    "couldn't start indexing the project's files";
inline constexpr std::string_view kIndexTornDown = "the file index was torn down mid-search";
inline constexpr std::size_t kMaxFileIndexes = 4;

struct FileHit {
  std::string path;
  std::string name;
  std::string dir;
  friend bool operator==(const FileHit&, const FileHit&) = default;
};

command::Json to_json(const FileHit& hit);

// Paths kept as views into the '\0'-separated listings that hold them, so
// that a listing of many files is not copied path by path.
class FileList {
 public:
  FileList() = default;
  FileList(FileList&&) = default;
  FileList& operator=(FileList&&) = default;
  FileList(const FileList&) = delete;
  FileList& operator=(const FileList&) = delete;

  // Adds the listing's non-empty paths while there are fewer than `cap`.
  void add_listing(std::string listing, std::size_t cap);
  void append(FileList&& other, std::size_t cap);
  const std::vector<std::string_view>& paths() const { return paths_; }
  std::size_t size() const { return paths_.size(); }

 private:
  std::vector<std::unique_ptr<const std::string>> listings_;  // held in place: never moved
  std::vector<std::string_view> paths_;
};

class FileIndex {
 public:
  // Refuses a root that does not exist, "/" and the home directory.
  static Result<std::shared_ptr<FileIndex>> create(
      std::string root, std::shared_ptr<const Clock> clock = SystemClock::instance());
  ~FileIndex();
  FileIndex(const FileIndex&) = delete;
  FileIndex& operator=(const FileIndex&) = delete;

  const std::string& root() const { return root_; }
  bool scanning() const { return scanning_.load(std::memory_order_acquire); }
  // Best first; at most `limit` hits, all when 0.
  Result<std::vector<FileHit>> search(std::string_view query, std::size_t limit) const;
  // Waits up to `wait` for the first scan, then searches what is indexed.
  Result<std::vector<FileHit>> search_after_first_scan(std::string_view query, std::size_t limit,
                                                       std::chrono::milliseconds wait) const;
  std::size_t file_count() const;

 private:
  FileIndex(std::string root, std::shared_ptr<const Clock> clock);
  void run(std::stop_token stop);
  void scan(std::stop_token stop, std::size_t runs);
  bool watch_folders_of_files();
  bool watch_folder(const std::string& folder);
  void watch_new_folders(const char* events, std::size_t size);

  std::string root_;
  std::shared_ptr<const Clock> clock_;
  std::atomic<bool> scanning_{true};
  // Told when the first scan ends, for the searches waiting on it.
  mutable std::mutex scan_mutex_;
  mutable std::condition_variable scan_done_;
  mutable std::shared_mutex files_lock_;
  std::shared_ptr<const FileList> files_;  // null: torn down
  int inotify_fd_ = -1;
  timespec listed_from_{};                        // the worker's own: when the last listing began
  std::unordered_map<int, std::string> watched_;  // the worker's own: watch -> folder
  std::jthread worker_;
};

// How many untracked scans an index's listing runs at once.
std::size_t untracked_scan_runs();

// Disjoint parts of the tree below `root` for separate untracked scans,
// each a list of pathspecs, that together cover all of it but ".git":
// folders are split into their entries, breadth first, until there are a
// few for each of `runs` scans; a folder holding a ".git" (a nested
// repository, a submodule) is never split. Fewer than two parts when the
// tree is too small to be worth splitting or its root too wide.
std::vector<std::vector<std::string>> untracked_scan_parts(const std::string& root,
                                                           std::size_t runs);

// The files git lists below `root`, which a work tree holds: the tracked
// ones and the untracked ones not ignored, the untracked first. A large
// tree's untracked scan is split over up to `runs` gits at once, beside the
// one that lists the tracked files; 1 runs a single git. None when `root`
// is in no work tree or git failed.
std::optional<FileList> list_git_files(const std::string& root, std::size_t runs,
                                       std::stop_token stop = {});

// The registry's index for `cwd` (the text exactly as given), created when
// there is none: directories gone from disk are purged and the least
// recently used evicted so that at most four remain.
Result<std::shared_ptr<FileIndex>> file_index_for(const std::string& cwd);
Result<std::vector<FileHit>> search_project_files(const std::string& cwd, std::string_view query,
                                                  std::size_t limit);
// Empties the registry (tests, shutdown).
void clear_file_indexes();
// Drops the indexes not used for `idle` and those whose folder is no longer
// a directory; how many went.
std::size_t evict_idle_file_indexes(std::chrono::seconds idle);
// The clock of the registry's idle times and of the indexes it makes from
// now on; the real one until set.
void set_file_index_clock(std::shared_ptr<const Clock> clock);
std::size_t file_index_count();

}  // namespace quorvel::projects
