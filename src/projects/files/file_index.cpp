#include "projects/files/file_index.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"
#include "base/log.h"
#include "base/paths.h"
#include "platform/process/run.h"
#include "projects/files/fuzzy_query.h"

namespace quorvel::projects {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "qib_lib::file_search";
constexpr std::size_t kMaxIndexedFiles = 1'000'000;
constexpr std::size_t kMaxWatchedFolders = 8'192;
constexpr auto kSettleAfterChange = 150ms;
constexpr auto kWatchPoll = 100ms;
constexpr std::size_t kFilesPerThread = 16'384;
// The untracked scan of a large tree is split over this many gits at most,
// each given about this many pathspecs (more when the root holds more
// entries); a tree whose root holds more than the most is scanned by one
// git.
constexpr std::size_t kMaxUntrackedRuns = 4;
constexpr std::size_t kPathspecsPerRun = 8;
constexpr std::size_t kMaxPathspecs = 512;

std::optional<FileList> run_ls_files(const std::string& root, std::vector<std::string> args,
                                     std::stop_token stop) {
  process::Command command("git");
  command.args(std::move(args)).current_dir(root);
  process::RunOptions options;
  options.time_limit = 120s;
  options.standard_error_limit = 4096;
  options.stop = std::move(stop);
  auto output = process::run(std::move(command), options);
  if (!output || !output->success()) return std::nullopt;
  FileList files;
  files.add_listing(std::move(output->standard_output), kMaxIndexedFiles);
  return files;
}

struct Entry {
  std::string path;  // relative to the root
  bool folder;       // a real folder, not a link to one
};

// The entries of a folder below `root` but ".git"; none when it cannot be
// read or holds a ".git" (a nested repository or a submodule's work tree:
// git lists nothing inside them and refuses pathspecs inside a submodule).
std::optional<std::vector<Entry>> entries_of(const std::string& root, const std::string& folder) {
  std::vector<Entry> entries;
  std::error_code error;
  fs::directory_iterator walk(folder.empty() ? root : root + "/" + folder, error);
  for (; !error && walk != fs::directory_iterator(); walk.increment(error)) {
    const std::string name = walk->path().filename().string();
    if (name == ".git") {
      if (!folder.empty()) return std::nullopt;
      continue;
    }
    const fs::file_status status = walk->symlink_status(error);
    if (error) return std::nullopt;
    entries.push_back({folder.empty() ? name : folder + "/" + name, fs::is_directory(status)});
  }
  if (error) return std::nullopt;
  return entries;
}

FileList walked_files(const std::string& root, std::stop_token stop) {
  std::string listing;
  std::size_t count = 0;
  std::error_code error;
  fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, error);
  const std::size_t prefix = fs::path(root).lexically_normal().string().size();
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    if (stop.stop_requested() || count >= kMaxIndexedFiles) break;
    const fs::directory_entry& entry = *walk;
    if (entry.is_directory(error) && !entry.is_symlink(error)) {
      if (entry.path().filename() == ".git") walk.disable_recursion_pending();
      continue;
    }
    std::string path = entry.path().lexically_normal().string();
    path.erase(0, std::min(prefix, path.size()));
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) continue;
    listing.append(path).push_back('\0');
    ++count;
  }
  FileList files;
  files.add_listing(std::move(listing), kMaxIndexedFiles);
  return files;
}

// The folders that hold the files and those above them, the root ("")
// among them, in byte order. Files of one folder mostly come in a row, in
// git's listing and a walk's, so a file's folder and those above it are
// looked up only when the folder differs from the last file's.
std::vector<std::string_view> folders_of(const FileList& files) {
  std::unordered_set<std::string_view> seen{""};
  std::optional<std::string_view> last;
  for (const std::string_view path : files.paths()) {
    const std::size_t slash = path.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (folder == last) continue;
    last = folder;
    // Once a folder is known, so are those above it.
    for (std::string_view at = folder; !at.empty() && seen.insert(at).second;) {
      const std::size_t up = at.rfind('/');
      at = up == std::string_view::npos ? std::string_view() : at.substr(0, up);
    }
  }
  std::vector<std::string_view> folders(seen.begin(), seen.end());
  std::ranges::sort(folders);
  return folders;
}

struct Ranked {
  std::int32_t score;
  std::uint32_t index;
};

std::vector<Ranked> rank_range(const FileQuery& query, const std::vector<std::string_view>& files,
                               std::size_t from, std::size_t to) {
  std::vector<Ranked> ranked;
  for (std::size_t i = from; i < to; ++i) {
    if (auto score = score_path(query, files[i])) {
      ranked.push_back({*score, static_cast<std::uint32_t>(i)});
    }
  }
  return ranked;
}

std::size_t worker_count() {
  const unsigned online = std::thread::hardware_concurrency();
  return online == 0 ? 4 : online;
}

FileHit hit_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string(path), std::string(path), ""};
  return {std::string(path), std::string(path.substr(slash + 1)),
          std::string(path.substr(0, slash))};
}

struct RegistryEntry {
  std::shared_ptr<FileIndex> index;
  Clock::MonotonicTime last_used;
};

std::mutex& registry_lock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, RegistryEntry>& registry() {
  static std::map<std::string, RegistryEntry> entries;
  return entries;
}

std::shared_ptr<const Clock>& registry_clock() {  // guarded by registry_lock()
  static std::shared_ptr<const Clock> clock = SystemClock::instance();
  return clock;
}

bool is_existing_directory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::vector<std::vector<std::string>> untracked_scan_parts(const std::string& root,
                                                           std::size_t runs) {
  if (runs < 2) return {};
  auto top = entries_of(root, "");
  if (!top || top->size() > kMaxPathspecs) return {};
  std::deque<Entry> pending(std::make_move_iterator(top->begin()),
                            std::make_move_iterator(top->end()));
  std::vector<Entry> settled;
  const std::size_t wanted = runs * kPathspecsPerRun;
  while (!pending.empty() && pending.size() + settled.size() < wanted) {
    Entry entry = std::move(pending.front());
    pending.pop_front();
    auto inside = entry.folder ? entries_of(root, entry.path) : std::nullopt;
    // A wide folder (often an ignored one, such as installed packages) is
    // kept whole rather than given a pathspec for each of its entries.
    if (!inside || pending.size() + settled.size() + inside->size() > 2 * wanted) {
      settled.push_back(std::move(entry));
      continue;
    }
    // An empty folder goes: git lists nothing for it.
    for (Entry& child : *inside) pending.push_back(std::move(child));
  }
  settled.insert(settled.end(), std::make_move_iterator(pending.begin()),
                 std::make_move_iterator(pending.end()));
  if (std::ranges::none_of(settled, &Entry::folder)) return {};  // walked whole: small
  std::vector<std::vector<std::string>> parts(std::min(runs, settled.size()));
  // A folder's pathspec ends with "/": git then reads only what lies below
  // it, where a bare name makes it walk the whole tree to match each path.
  for (std::size_t i = 0; i < settled.size(); ++i) {
    Entry& entry = settled[i];
    if (entry.folder) entry.path.push_back('/');
    parts[i % parts.size()].push_back(std::move(entry.path));
  }
  return parts;
}

void FileList::add_listing(std::string listing, std::size_t cap) {
  // The text past the last path kept goes, so a listing over the cap holds
  // no more than it lists.
  std::size_t kept = 0;
  for (std::size_t at = 0, count = paths_.size(); at < listing.size() && count < cap;) {
    const std::size_t end = std::min(listing.find('\0', at), listing.size());
    if (end > at) ++count;
    kept = end;
    at = end + 1;
  }
  listing.resize(kept);
  listing.shrink_to_fit();
  std::string_view rest =
      *listings_.emplace_back(std::make_unique<const std::string>(std::move(listing)));
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view path = rest.substr(0, end);
    if (!path.empty()) paths_.push_back(path);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

void FileList::append(FileList&& other, std::size_t cap) {
  const std::size_t room = cap - std::min(cap, paths_.size());
  if (other.paths_.size() <= room) {
    paths_.insert(paths_.end(), other.paths_.begin(), other.paths_.end());
    for (auto& listing : other.listings_) listings_.push_back(std::move(listing));
  } else {
    std::string kept;
    for (std::size_t i = 0; i < room; ++i) kept.append(other.paths_[i]).push_back('\0');
    add_listing(std::move(kept), cap);
  }
  other.listings_.clear();
  other.paths_.clear();
}

std::size_t untracked_scan_runs() { return std::min(kMaxUntrackedRuns, worker_count()); }

std::optional<FileList> list_git_files(const std::string& root, std::size_t runs,
                                       std::stop_token stop) {
  const auto whole = [&] {
    return run_ls_files(
        root, {"ls-files", "-z", "--cached", "--others", "--exclude-standard", "--deduplicate"},
        stop);
  };
  auto parts = untracked_scan_parts(root, runs);
  if (parts.size() < 2) return whole();
  // git lists the untracked files first, then the tracked ones.
  std::vector<std::optional<FileList>> listed(parts.size() + 1);
  {
    std::vector<std::jthread> runners;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      std::vector<std::string> args{"--literal-pathspecs", "ls-files", "-z", "--others",
                                    "--exclude-standard",  "--"};
      args.insert(args.end(), std::make_move_iterator(parts[i].begin()),
                  std::make_move_iterator(parts[i].end()));
      runners.emplace_back([&, i, args = std::move(args)]() mutable {
        listed[i] = run_ls_files(root, std::move(args), stop);
      });
    }
    listed.back() = run_ls_files(root, {"ls-files", "-z", "--cached", "--deduplicate"}, stop);
  }
  if (!listed.back()) return std::nullopt;  // in no work tree
  FileList files;
  for (auto& part : listed) {
    // A git that refused its pathspecs (a global pathspec setting against
    // literal ones, ...): the single run answers.
    if (!part) return stop.stop_requested() ? std::nullopt : whole();
    files.append(std::move(*part), kMaxIndexedFiles);
  }
  return files;
}

command::Json to_json(const FileHit& hit) {
  command::Json out = command::Json::object();
  out["path"] = hit.path;
  out["name"] = hit.name;
  out["dir"] = hit.dir;
  return out;
}

FileIndex::FileIndex(std::string root, std::shared_ptr<const Clock> clock)
    : root_(std::move(root)), clock_(std::move(clock)) {}

Result<std::shared_ptr<FileIndex>> FileIndex::create(std::string root,
                                                     std::shared_ptr<const Clock> clock) {
  struct stat status {};
  if (::stat(root.c_str(), &status) != 0) {
    return fail(Error::with_cause(std::string(kCouldNotStartIndexing), Error::from_errno(errno)));
  }
  const auto home = paths::user_home_dir();
  if (root == "/" || (home && root == home->string())) {
    return fail(std::string(kCouldNotStartIndexing));
  }
  std::shared_ptr<FileIndex> index(new FileIndex(std::move(root), std::move(clock)));
  index->inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (index->inotify_fd_ < 0) {
    log::warn(kLogTarget, "[files] no watcher for an index: errno {}", errno);
  }
  index->worker_ = std::jthread([raw = index.get()](std::stop_token stop) { raw->run(stop); });
  return index;
}

FileIndex::~FileIndex() {
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
}

void FileIndex::scan(std::stop_token stop, std::size_t runs) {
  // The coarse clock stamps the folders' changes, so a change made after
  // this reading is stamped at or after it.
  ::clock_gettime(CLOCK_REALTIME_COARSE, &listed_from_);
  auto listed = list_git_files(root_, runs, stop);
  auto files =
      std::make_shared<const FileList>(listed ? std::move(*listed) : walked_files(root_, stop));
  if (stop.stop_requested()) return;
  std::unique_lock hold(files_lock_);
  files_ = std::move(files);
}

// Watches the folders of the listed files and those above them, after the
// listing is out; whether one of them changed since the listing began (a
// change the listing may have missed and no watch saw).
bool FileIndex::watch_folders_of_files() {
  if (inotify_fd_ < 0) return false;
  std::shared_ptr<const FileList> files;
  {
    std::shared_lock hold(files_lock_);
    files = files_;
  }
  if (!files) return false;
  bool changed = false;
  for (std::string_view folder : folders_of(*files)) {
    const std::string path = folder.empty() ? root_ : root_ + "/" + std::string(folder);
    if (!watch_folder(path)) break;
    struct stat status {};
    if (!changed && ::stat(path.c_str(), &status) == 0) {
      const timespec& at = status.st_mtim;
      changed = at.tv_sec > listed_from_.tv_sec ||
                (at.tv_sec == listed_from_.tv_sec && at.tv_nsec >= listed_from_.tv_nsec);
    }
  }
  return changed;
}

bool FileIndex::watch_folder(const std::string& folder) {
  constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (watched_.size() >= kMaxWatchedFolders) return false;
  const int watch = ::inotify_add_watch(inotify_fd_, folder.c_str(), kMask);
  if (watch < 0) return errno != ENOSPC;
  watched_[watch] = folder;
  return true;
}

// A folder made after the scan holds no indexed file yet, so no watch was
// set for it: watch it and the folders inside it now.
void FileIndex::watch_new_folders(const char* events, std::size_t size) {
  for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
    at += sizeof(inotify_event) + event->len;
    if (event->mask & IN_IGNORED) {
      watched_.erase(event->wd);
      continue;
    }
    if (!(event->mask & IN_ISDIR) || !(event->mask & (IN_CREATE | IN_MOVED_TO)) || !event->len) {
      continue;
    }
    auto parent = watched_.find(event->wd);
    if (parent == watched_.end() || std::string_view(event->name) == ".git") continue;
    const std::string made = parent->second + "/" + event->name;
    if (!watch_folder(made)) return;
    std::error_code error;
    fs::recursive_directory_iterator walk(made, fs::directory_options::skip_permission_denied,
                                          error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
      if (!walk->is_directory(error) || walk->is_symlink(error)) continue;
      if (walk->path().filename() == ".git") {
        walk.disable_recursion_pending();
        continue;
      }
      if (!watch_folder(walk->path().string())) return;
    }
  }
}

void FileIndex::run(std::stop_token stop) {
  // The first listing, which a search may be waiting for, runs several gits
  // at once; the rescans, which nobody waits for, one.
  scan(stop, untracked_scan_runs());
  {
    std::lock_guard hold(scan_mutex_);
    scanning_.store(false, std::memory_order_release);
  }
  scan_done_.notify_all();
  // The poll's period is real time (it waits on inotify); the settling is
  // measured on the index's clock.
  std::optional<Clock::MonotonicTime> changed;
  // The first answer does not wait for the watches.
  if (watch_folders_of_files()) changed = clock_->monotonic_now();
  if (inotify_fd_ < 0) return;
  alignas(inotify_event) char buffer[16 * 1024];
  while (!stop.stop_requested()) {
    pollfd watch{inotify_fd_, POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(kWatchPoll.count()));
    if (ready > 0) {
      for (ssize_t got; (got = ::read(inotify_fd_, buffer, sizeof buffer)) > 0;) {
        watch_new_folders(buffer, static_cast<std::size_t>(got));
      }
      changed = clock_->monotonic_now();
    }
    if (changed && clock_->monotonic_now() - *changed >= kSettleAfterChange) {
      changed.reset();
      scan(stop, 1);
      if (watch_folders_of_files()) changed = clock_->monotonic_now();
    }
  }
}

std::size_t FileIndex::file_count() const {
  std::shared_lock hold(files_lock_);
  return files_ ? files_->size() : 0;
}

Result<std::vector<FileHit>> FileIndex::search(std::string_view text, std::size_t limit) const {
  std::shared_ptr<const FileList> files;
  {
    std::shared_lock hold(files_lock_);
    files = files_;
  }
  if (!files) {
    if (scanning()) return std::vector<FileHit>{};
    return fail(std::string(kIndexTornDown));
  }
  const FileQuery query = parse_file_query(text);
  const std::vector<std::string_view>& paths = files->paths();
  const std::size_t threads =
      std::clamp<std::size_t>(files->size() / kFilesPerThread, 1, worker_count());
  std::vector<std::vector<Ranked>> parts(threads);
  {
    std::vector<std::jthread> workers;
    const std::size_t share = (files->size() + threads - 1) / threads;
    for (std::size_t t = 1; t < threads; ++t) {
      workers.emplace_back([&, t] {
        parts[t] = rank_range(query, paths, t * share, std::min(paths.size(), (t + 1) * share));
      });
    }
    parts[0] = rank_range(query, paths, 0, std::min(paths.size(), share));
  }
  std::vector<Ranked> ranked;
  for (auto& part : parts) ranked.insert(ranked.end(), part.begin(), part.end());
  const auto better = [&](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    const std::string_view pa = paths[a.index];
    const std::string_view pb = paths[b.index];
    if (pa.size() != pb.size()) return pa.size() < pb.size();
    return pa < pb;
  };
  const std::size_t kept = limit == 0 ? ranked.size() : std::min(limit, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept),
                    ranked.end(), better);
  std::vector<FileHit> hits;
  hits.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) hits.push_back(hit_of(paths[ranked[i].index]));
  return hits;
}

Result<std::vector<FileHit>> FileIndex::search_after_first_scan(
    std::string_view query, std::size_t limit, std::chrono::milliseconds wait) const {
  {
    const Clock& clock = *clock_;
    std::unique_lock hold(scan_mutex_);
    const auto deadline = clock.monotonic_now() + wait;
    while (scanning() && clock.monotonic_now() < deadline)
      clock.wait_until(scan_done_, hold, deadline);
  }
  return search(query, limit);
}

Result<std::shared_ptr<FileIndex>> file_index_for(const std::string& cwd) {
  std::vector<std::shared_ptr<FileIndex>> released;
  std::shared_ptr<FileIndex> index;
  {
    std::lock_guard hold(registry_lock());
    const auto now = registry_clock()->monotonic_now();
    auto& entries = registry();
    if (auto found = entries.find(cwd); found != entries.end()) {
      found->second.last_used = now;
      return found->second.index;
    }
    auto created = FileIndex::create(cwd, registry_clock());
    if (!created) return fail(created.error());
    index = std::move(*created);
    for (auto it = entries.begin(); it != entries.end();) {
      if (is_existing_directory(it->first)) {
        ++it;
        continue;
      }
      released.push_back(std::move(it->second.index));
      it = entries.erase(it);
    }
    while (entries.size() >= kMaxFileIndexes) {
      auto oldest = std::ranges::min_element(
          entries, {}, [](const auto& entry) { return entry.second.last_used; });
      released.push_back(std::move(oldest->second.index));
      entries.erase(oldest);
    }
    entries.emplace(cwd, RegistryEntry{index, now});
  }
  released.clear();  // torn down outside the registry lock
  return index;
}

Result<std::vector<FileHit>> search_project_files(const std::string& cwd, std::string_view query,
                                                  std::size_t limit) {
  const auto index = QV_TRY(file_index_for(cwd));
  return index->search_after_first_scan(query, limit, 1500ms);
}

void clear_file_indexes() {
  std::map<std::string, RegistryEntry> released;
  {
    std::lock_guard hold(registry_lock());
    released.swap(registry());
  }
}

std::size_t evict_idle_file_indexes(std::chrono::seconds idle) {
  std::vector<std::shared_ptr<FileIndex>> released;
  {
    std::lock_guard hold(registry_lock());
    const auto now = registry_clock()->monotonic_now();
    auto& entries = registry();
    for (auto it = entries.begin(); it != entries.end();) {
      if (now - it->second.last_used < idle && is_existing_directory(it->first)) {
        ++it;
        continue;
      }
      released.push_back(std::move(it->second.index));
      it = entries.erase(it);
    }
  }
  return released.size();  // torn down here, outside the registry lock
}

void set_file_index_clock(std::shared_ptr<const Clock> clock) {
  std::lock_guard hold(registry_lock());
  registry_clock() = std::move(clock);
}

std::size_t file_index_count() {
  std::lock_guard hold(registry_lock());
  return registry().size();
}

}  // namespace quorvel::projects
