/*
 * Finds the managed worktrees on disk and works out how large they are. The projects come from the
 * stored list plus those the session rows mention; their worktree folders are scanned, and the
 * entries are then sized according to the mode. Walking a tree is slow, so sizes are cached with a
 * stamp of cheap file facts and the time of measuring, and an entry is reused only while the stamp
 * matches and the age is within the limit. The cache lives in memory once saved, with a JSON file
 * behind it for the next start. Each run with sizes loads the cache, measures what is needed and
 * saves a rebuilt cache, in that order.
 */
#include "git/worktree_sizes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/poisonable.h"
#include "base/state_file_read.h"
#include "base/text.h"
#include "git/log_targets.h"
#include "git/worktrees.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

// Upper bound for the threads walking trees at once, however many processors there are.
constexpr unsigned kMaxMeasuringThreads = 4;

// The cache as last loaded or saved. Set by one assignment: a poisoned one
// is used as it stands.
Poisonable<std::optional<SizeCache>>& memory_copy() {
  static Poisonable<std::optional<SizeCache>> copy;
  return copy;
}

// Never blocks on a FIFO or device standing in the file's place.
std::optional<std::string> read_small_text(const fs::path& path) {
  auto read = read_state_file_bytes(path);
  if (!read || !*read || !text::is_valid_utf8(**read)) return std::nullopt;
  return std::move(**read);
}

// In a linked worktree `.git` is a small text file naming the real git directory. "gitdir:
// /repo/.git/worktrees/a" gives that absolute path, while a relative name is resolved against the
// folder. Without readable text the `.git` entry itself is taken as the directory, and text
// without the prefix yields the folder.
fs::path git_directory_of(const fs::path& folder) {
  const fs::path entry = folder / ".git";
  const auto content = read_small_text(entry);
  if (!content) return entry;
  if (content->size() >= 7 && content->starts_with("gitdir:")) {
    const std::string named(text::trim(std::string_view(*content).substr(7)));
    return named.starts_with('/') ? fs::path(named) : folder / named;
  }
  return folder;
}

// Idle I/O class for this thread, the Linux counterpart of a throttled policy.
void throttle_this_thread() {
  constexpr int kWhoProcess = 1;  // IOPRIO_WHO_PROCESS; 0 names the calling thread
  constexpr int kClassIdle = 3;
  ::syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << 13);
}

// Two project paths name one project when equal by components or by their
// canonical forms.
struct CanonicalMemo {
  // Scans ask for the same paths many times, so each canonical form is looked up once per run. A
  // path that cannot be resolved is remembered as written. It has to be a container whose
  // references survive insertion, as a map's do: `same_project` holds the result of one `of` call
  // while the other may insert.
  std::map<fs::path, fs::path> known;
  const fs::path& of(const fs::path& path) {
    auto found = known.find(path);
    if (found != known.end()) return found->second;
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    return known.emplace(path, error ? path : canonical).first->second;
  }
  bool same_project(const std::string& a, const std::string& b) {
    const fs::path pa(a), pb(b);
    if (paths::is_same_path(a, b)) return true;
    return of(pa) == of(pb);
  }
};

struct ScanState {
  std::vector<ManagedWorktree> list;
  // Canonical paths already taken, shared by the scans of all roots and projects, so a folder
  // reached by two routes is listed once and counted once.
  std::set<fs::path> listed;
  CanonicalMemo memo;
};

// Gives a project known only from session rows a display name. "/home/a/shop/" ends in an empty
// part, which is skipped, so the name is "shop". A path such as "/" has no usable part and is
// returned whole.
std::string last_component_name(const std::string& path) {
  const fs::path written(path);
  std::string name;
  for (const auto& part : written) {
    if (!part.empty() && part != "/" && part != ".") name = part.native();
  }
  return name.empty() ? path : text::to_valid_utf8(name);
}

// Adds the worktrees directly under one root to the state. A root that does not exist or cannot be
// opened adds nothing, and an error midway keeps the entries found so far.
void scan_worktree_root(const fs::path& root, const projects::Project& project,
                        const std::vector<store::SessionIndexItem>& rows, ScanState& state) {
  std::error_code error;
  fs::directory_iterator entries(root, error);
  if (error) return;
  for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(error)) {
    if (error) break;
    const fs::path candidate = root / it->path().filename();
    std::error_code type_error;
    if (!fs::is_directory(candidate, type_error) || type_error) continue;
    const std::string text_path = candidate.string();
    // Being a folder under the root is not enough; the path must also pass the same test that
    // `classify_worktree` applies, so that the list holds no entry it would call unmanaged.
    if (!is_managed_worktree_path(project.path, text_path) &&
        !is_legacy_project_worktree(project.path, text_path)) {
      continue;
    }
    // The first scan to reach a folder decides which project it belongs to.
    if (!state.listed.insert(state.memo.of(candidate)).second) continue;
    const std::string name = text::to_valid_utf8(candidate.filename().native());
    if (name.empty()) continue;
    ManagedWorktree worktree{candidate, name, project.path, project.name, std::nullopt, {}, 0};
    for (const auto& row : rows) {
      // The first matching row supplies the title, so the order of the rows decides when several
      // sessions share a worktree.
      if (row.worktree_name == name && state.memo.same_project(row.project_path, project.path)) {
        worktree.session_title = row.title;
        break;
      }
    }
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0) worktree.modified = info.st_mtim;
    state.list.push_back(std::move(worktree));
  }
}

std::uint64_t now_seconds(const Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  // A clock set before 1970 would give a negative count, which becomes a huge number once
  // unsigned; it is held at 0.
  return since.count() < 0 ? 0
                           : static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

// Adds up the sizes of the files below the folder, recursing into subfolders. Folders' own sizes
// are not counted, and entries that cannot be read are left out, so the result can be lower than
// the real size but never an error.
std::uint64_t tree_size(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return 0;
  for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(error)) {
    if (error) break;
    struct stat info {};
    // `lstat` does not follow symbolic links: a link counts with its own small size, and a link to
    // a parent folder cannot cause endless recursion.
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    total +=
        S_ISDIR(info.st_mode) ? tree_size(it->path()) : static_cast<std::uint64_t>(info.st_size);
  }
  return total;
}

void measure_trees_in_parallel(std::vector<ManagedWorktree>& list,
                               const std::vector<std::size_t>& positions, bool throttled) {
  if (positions.empty()) return;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  unsigned threads =
      online > 0 ? std::min<unsigned>(static_cast<unsigned>(online), kMaxMeasuringThreads) : 2;
  // No more threads than trees: on 8 processors, 6 trees get 4 threads and 2 trees get 2. When the
  // number of processors is unknown, 2 is the starting point.
  threads = std::min<unsigned>(threads, static_cast<unsigned>(positions.size()));
  std::vector<fs::path> paths;
  for (auto position : positions) paths.push_back(list[position].path);
  std::vector<std::uint64_t> sizes(paths.size(), 0);  // one slot per path, written by one thread
  // Next index to measure. Each worker takes one by `fetch_add`, so no two get the same tree, and
  // a worker that is done with a small tree goes on to the next while another is still busy with a
  // large one.
  std::atomic<std::size_t> next{0};
  {
    // The block matters: `jthread` joins in its destructor, so all workers have ended at the
    // closing brace, before `sizes` is read below.
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        if (throttled) throttle_this_thread();
        for (std::size_t i = next.fetch_add(1); i < paths.size(); i = next.fetch_add(1))
          sizes[i] = tree_size(paths[i]);
      });
    }
  }
  for (std::size_t i = 0; i < positions.size(); ++i) list[positions[i]].size = sizes[i];
}

// Inode, size, modification time and change time in one string. The change time also moves when a
// tool sets the modification time back. A path that cannot be examined gives "-", so a file
// appearing or disappearing alters the stamp as well.
std::string file_fingerprint(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "-";
  return fmt::format("{}:{}:{}.{}:{}.{}", static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::int64_t>(info.st_size),
                     static_cast<std::int64_t>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(info.st_ctim.tv_sec), info.st_ctim.tv_nsec);
}

std::optional<std::string> worktree_stamp(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  const fs::path git_dir = git_directory_of(folder);
  const auto head = read_small_text(git_dir / "HEAD");
  return fmt::format("{}|{}|{}|{}|{}", file_fingerprint(folder), file_fingerprint(folder / ".git"),
                     file_fingerprint(git_dir / "index"), file_fingerprint(git_dir / "HEAD"),
                     head ? std::string(text::trim(*head)) : std::string());
}

// All or nothing: one malformed entry gives an empty cache, and the sizes are then measured again.
// Negative or fractional numbers count as malformed.
SizeCache parse_size_cache(std::string_view text) {
  // Duplicate members make the whole file unusable, at any depth.
  std::vector<std::set<std::string>> keys;
  // One set of names per open object, pushed and popped with it, so "stamp" may occur in each
  // entry but not twice in the same one. The parser alone would quietly keep one of the
  // duplicates.
  bool duplicate = false;
  auto check = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) keys.emplace_back();
    if (event == Event::object_end && !keys.empty()) keys.pop_back();
    if (event == Event::key && !keys.empty() &&
        !keys.back().insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  const auto json = nlohmann::json::parse(text, check, /*allow_exceptions=*/false);
  if (duplicate || json.is_discarded() || !json.is_object()) return {};
  SizeCache cache;
  for (const auto& [path, entry] : json.items()) {
    if (!entry.is_object()) return {};
    const auto stamp = entry.find("stamp");
    const auto size = entry.find("size");
    const auto at = entry.find("at");
    if (stamp == entry.end() || size == entry.end() || at == entry.end()) return {};
    if (!stamp->is_string() || !size->is_number_unsigned() || !at->is_number_unsigned()) return {};
    cache[path] = {stamp->get<std::string>(), size->get<std::uint64_t>(), at->get<std::uint64_t>()};
  }
  return cache;
}

// The copy in memory wins over the file, so the file is read only until the first save in this
// process. The lock is released before the file is touched. An unreadable file counts as an empty
// cache.
SizeCache load_size_cache() {
  {
    auto copy = memory_copy().lock();
    if (*copy) return **copy;
  }
  const auto text = read_small_text(app_data_path() / kSizeCacheFileName);
  return text ? parse_size_cache(*text) : SizeCache{};
}

// Fills in the sizes that can be reused and returns the positions of the rest, which the caller
// has to measure.
std::vector<std::size_t> apply_cached_sizes(std::vector<ManagedWorktree>& list,
                                            const SizeCache& cache, std::uint64_t now) {
  std::vector<std::size_t> to_measure;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto found = cache.find(list[i].path.string());
    const bool fresh = found != cache.end() &&
                       (found->second.at > now ? 0 : now - found->second.at) < kSizeCacheMaxAge;
    const auto stamp = fresh ? worktree_stamp(list[i].path) : std::nullopt;
    if (fresh && stamp && *stamp == found->second.stamp) {
      list[i].size = found->second.size;
    } else {
      to_measure.push_back(i);
    }
  }
  return to_measure;
}

// Builds the cache from the current list only, so entries of worktrees that are gone drop out.
// Call it after measuring, since it stores the sizes found in the list.
SizeCache update_size_cache(const SizeCache& old, const std::vector<ManagedWorktree>& list,
                            const std::vector<std::size_t>& measured, std::uint64_t now) {
  SizeCache cache;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string key = list[i].path.string();
    const auto previous = old.find(key);
    const bool measured_now = std::ranges::find(measured, i) != measured.end();
    // A reused size keeps its old time. Setting it to `now` on each run would let frequent sweeps
    // renew an entry for ever, and it would never reach its maximum age.
    const std::uint64_t at = previous != old.end() && !measured_now ? previous->second.at : now;
    auto stamp = worktree_stamp(list[i].path);
    if (!stamp) continue;
    cache[key] = {std::move(*stamp), list[i].size, at};
  }
  return cache;
}

void save_size_cache(const SizeCache& cache) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  bool writable = true;
  for (const auto& [path, entry] : cache) {
    // `dump` throws on text that is not valid UTF-8. One such path therefore keeps the whole file
    // from being written, while the copy in memory is still updated below.
    if (!text::is_valid_utf8(path)) {
      writable = false;
      break;
    }
    json[path] = {{"stamp", entry.stamp}, {"size", entry.size}, {"at", entry.at}};
  }
  if (writable) {
    const fs::path target = app_data_path() / kSizeCacheFileName;
    auto written = create_private_dirs(target.parent_path());
    // Replaced atomically, so a reader does not meet a half-written file. A failure is only
    // logged, because the cache can be rebuilt by measuring.
    if (written) written = write_file_atomic(target, json.dump());
    if (!written)
      log::warn(kCleanupLogTarget, "[worktree sizes] could not replace {}: {}", target.string(),
                written.error().chain());
  }
  *memory_copy().lock() = cache;
}

std::vector<ManagedWorktree> measure_worktree_sizes(
    const std::vector<projects::Project>& stored, const std::vector<store::SessionIndexItem>& rows,
    SizeMode mode, const Clock& clock) {
  ScanState state;
  std::vector<projects::Project> projects = stored;
  for (const auto& row : rows) {
    // Checked against the growing list, so many sessions of one unlisted project add it once.
    const bool known = std::ranges::any_of(projects, [&](const projects::Project& project) {
      return state.memo.same_project(row.project_path, project.path);
    });
    if (!known)
      projects.push_back({row.project_path, last_component_name(row.project_path), "", false});
  }
  for (const auto& project : projects) {
    // Current location first, then the two folders inside the project. A worktree reachable
    // through more than one of them is kept under the first.
    scan_worktree_root(managed_worktrees_root(project.path), project, rows, state);
    scan_worktree_root(fs::path(project.path) / ".quorvel" / "worktrees", project, rows, state);
    scan_worktree_root(fs::path(project.path) / ".claude" / "worktrees", project, rows, state);
  }
  auto& list = state.list;
  // Sizes stay 0 in this mode, and the cache is neither read nor written.
  if (mode == SizeMode::kNone) return list;
  std::vector<std::size_t> positions;
  const std::uint64_t now = now_seconds(clock);
  SizeCache cache = load_size_cache();
  if (mode == SizeMode::kCached) {
    positions = apply_cached_sizes(list, cache, now);
    // Only stale or unknown trees are walked, at idle I/O priority so that background work yields
    // to other disk use. The fresh mode below measures everything at normal priority.
    measure_trees_in_parallel(list, positions, true);
  } else {
    for (std::size_t i = 0; i < list.size(); ++i) positions.push_back(i);
    measure_trees_in_parallel(list, positions, false);
  }
  save_size_cache(update_size_cache(cache, list, positions, now));
  return list;
}

std::vector<ManagedWorktree> collect_managed_worktrees(
    const std::vector<store::SessionIndexItem>& rows, SizeMode mode, const Clock& clock) {
  // If the project list cannot be loaded, the projects named by the session rows are still
  // scanned.
  auto projects = projects::load_projects();
  return measure_worktree_sizes(projects ? *projects : std::vector<projects::Project>{}, rows, mode,
                                clock);
}

// Orders by modification time, seconds before nanoseconds, then by path, so that worktrees with
// equal times come out in the same order on each run and the sweep picks its candidates
// predictably.
void sort_oldest_first(std::vector<ManagedWorktree>& list) {
  std::ranges::stable_sort(list, [](const ManagedWorktree& a, const ManagedWorktree& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec < b.modified.tv_nsec;
    return std::ranges::lexicographical_compare(a.path, b.path);
  });
}

}  // namespace quorvel::git
