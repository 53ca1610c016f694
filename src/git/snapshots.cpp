#include "git/snapshots.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <git2/sys/repository.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/app_data_dir.h"
#include "base/bounded_cache.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "git/library/libgit2.h"
#include "git/queries.h"
#include "git/shared_runs.h"
#include "git/working_tree_watch.h"
#include "store/delete_session.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "qib_lib::git";
constexpr auto kLockPoll = std::chrono::milliseconds(10);

// dir -> (stamp, index)
using IndexPathCache = BoundedCache<std::pair<std::string, fs::path>>;

IndexPathCache& index_path_cache() {
  static IndexPathCache cache;
  return cache;
}

std::string joined(const Args& args) {
  std::string text;
  for (const auto& arg : args) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

// Another process may hold the lock, and nothing tells us when it lets go,
// so this polls it.
bool take_lock(int fd, const Clock& clock) {
  const auto deadline = clock.monotonic_now() + kScratchLockWait;
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || clock.monotonic_now() >= deadline) return false;
    sleep_through(clock, kLockPoll);
  }
}

}  // namespace

fs::path scratch_folder_name(const fs::path& canonical_repository) {
  return fs::path("scratch") / "git-index" / hash::sha256_hex(canonical_repository.native());
}

std::optional<ScratchIndex> lock_scratch_index(const fs::path& dir, const Clock& clock) {
  std::error_code error;
  const fs::path canonical = fs::canonical(dir, error);
  if (error) return std::nullopt;
  auto data_dir = app_data_dir();
  if (!data_dir) return std::nullopt;
  auto folder = store::resolve_inside_root(*data_dir, scratch_folder_name(canonical).native());
  if (!folder) return std::nullopt;
  fs::create_directories(*folder, error);
  if (error) return std::nullopt;
  const fs::path index = *folder / "index";
  if (fs::is_symlink(fs::symlink_status(index, error))) return std::nullopt;
  const fs::path lock_path = *folder / "owner.lock";
  process::UniqueFd lock(
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) return std::nullopt;
  if (!take_lock(lock.get(), clock)) return std::nullopt;
  return ScratchIndex{index, std::move(lock)};
}

std::optional<std::string> run_git_with_index(const fs::path& dir, const fs::path& index,
                                              const Args& args) {
  process::Command command = new_git_command(dir, args);
  command.env("GIT_INDEX_FILE", index.string());
  // Run here rather than through run_timed, so that a time-out, whose
  // sentence names the command already, is told apart by the output.
  process::RunOptions options;
  options.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kScratchRunLimit);
  auto output = process::run(std::move(command), options);
  if (!output) {
    log::warn(kLogTarget, "[snapshot err] git {}: {}", joined(args), output.error().text());
    return std::nullopt;
  }
  if (output->timed_out) {
    log::warn(kLogTarget, "[snapshot err] {}", timed_out_text(run_label(args), kScratchRunLimit));
    return std::nullopt;
  }
  if (!output->success()) {
    log::warn(kLogTarget, "[snapshot err] git {}: {}", joined(args),
              text::trim(text::to_valid_utf8(output->standard_error)));
    return std::nullopt;
  }
  return text::to_valid_utf8(output->standard_output);
}

std::optional<std::string> write_scratch_tree(const fs::path& dir, const fs::path& index) {
  auto output = run_git_with_index(dir, index, {"write-tree"});
  if (!output) return std::nullopt;
  std::string id(text::trim(*output));
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::pair<fs::path, bool>> repository_index_path(const std::string& dir) {
  const auto stamp = checkout_stamp(dir);
  IndexPathCache& cache = index_path_cache();
  if (stamp) {
    if (auto found = cache.get(dir); found && found->first == *stamp) {
      return std::pair(found->second, true);
    }
  }
  const auto run = run_git(dir, {"rev-parse", "--git-path", "index"});
  if (!run) log::warn(kLogTarget, "[snapshot err] {}", run.error().chain());
  const auto output = run ? *run : std::nullopt;
  if (!output) return std::nullopt;
  fs::path path(std::string(text::trim(*output)));
  if (!path.is_absolute()) path = fs::path(dir) / path;
  if (stamp) {
    cache.put(dir, std::pair(*stamp, path));
  }
  return std::pair(path, false);
}

void forget_repository_index_path(const std::string& dir) {
  IndexPathCache& cache = index_path_cache();
  cache.erase(dir);
}

bool seed_scratch_index(const fs::path& dir, const fs::path& index) {
  if (!text::is_valid_utf8(index.native())) return false;
  while (true) {
    const auto source = repository_index_path(dir.string());
    if (!source) return false;
    std::error_code error;
    fs::copy_file(source->first, index, fs::copy_options::overwrite_existing, error);
    if (!error) return true;
    if (error != std::errc::no_such_file_or_directory) return false;
    std::error_code ignored;
    if (fs::exists(source->first, ignored)) return false;  // the scratch side failed
    if (source->second) {
      forget_repository_index_path(dir.string());
      continue;
    }
    // A repository whose index was never written.
    return run_git_with_index(dir, index, {"read-tree", "--empty"}).has_value();
  }
}

namespace {

// A file as stat(2) saw it; two equal stamps mean it was not rewritten.
struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_seconds = 0, modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0, changed_nanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};

// Of the file itself, not of what a link there names, unless `follow`.
FileStamp stamp_of(const fs::path& path, bool follow = false) {
  struct stat info {};
  if ((follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) return {};
  return {true,
          static_cast<std::uint64_t>(info.st_dev),
          static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::uint64_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec),
          static_cast<std::int64_t>(info.st_mtim.tv_nsec),
          static_cast<std::int64_t>(info.st_ctim.tv_sec),
          static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
}

// What this process knows of a checkout it took snapshots of: a watch on
// its working tree, its last snapshot, and both index files as that
// snapshot found and left them. A snapshot of a tree that reported nothing
// since, whose index the user left alone, is the last one again; a tree
// that changed is added to the scratch index the last snapshot left, so
// that unchanged files are not read and hashed again.
struct KnownCheckout {
  std::unique_ptr<WorkingTreeWatch> watch;
  fs::path top;  // the watched working tree's top folder
  bool unwatchable = false;
  std::optional<std::string> tree;
  FileStamp repository_index;
  fs::path scratch_path;
  std::optional<FileStamp> scratch_index;
  // The repository's object folder, once a look through libgit2 found it.
  fs::path objects;
  std::uint64_t used = 0;
};

constexpr std::size_t kMostKnownCheckouts = 8;

// The entry of a canonical checkout, made when missing; the least recently
// used goes when there are too many. Snapshots of one checkout run one at
// a time (`SharedRuns`), so an entry has one user at a time.
std::shared_ptr<KnownCheckout> known_checkout(const std::string& canonical) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<KnownCheckout>> known;
  static std::uint64_t uses = 0;
  std::lock_guard lock(mutex);
  auto& entry = known[canonical];
  if (!entry) {
    entry = std::make_shared<KnownCheckout>();
    if (known.size() > kMostKnownCheckouts) {
      auto oldest = known.end();
      for (auto it = known.begin(); it != known.end(); ++it) {
        if (it->second != entry &&
            (oldest == known.end() || it->second->used < oldest->second->used))
          oldest = it;
      }
      known.erase(oldest);
    }
  }
  entry->used = ++uses;
  return entry;
}

// A snapshot's tree may have been pruned since (nothing refers to it). The
// tree a snapshot wrote stays a loose object until a repack, and its file
// answers without opening the repository; a packed or missing one is looked
// up through libgit2, which also finds `objects` for the next look.
bool tree_exists(const fs::path& dir, const std::string& id, fs::path& objects) {
  git_oid oid;
  if (git_oid_fromstr(&oid, id.c_str()) < 0) return false;
  std::error_code error;
  if (!objects.empty() && fs::is_regular_file(objects / id.substr(0, 2) / id.substr(2), error))
    return true;
  library::init_library();
  git_repository* opened = nullptr;
  if (git_repository_open_ext(&opened, dir.c_str(), 0, nullptr) < 0) return false;
  library::Repository repository(opened);
  git_buf path = GIT_BUF_INIT;
  if (git_repository_item_path(&path, repository.get(), GIT_REPOSITORY_ITEM_OBJECTS) == 0)
    objects = fs::path(std::string(path.ptr, path.size));
  git_buf_dispose(&path);
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, repository.get()) < 0) return false;
  const bool exists = git_odb_exists(odb, &oid) == 1;
  git_odb_free(odb);
  return exists;
}

void watch_working_tree(const fs::path& dir, KnownCheckout& known) {
  if (known.unwatchable) return;
  if (known.watch && known.watch->trusted()) {
    // What git reads next covers whatever the events named.
    (void)known.watch->changed();
    (void)known.watch->take_named_files();
    // What was read may have been what the watch cannot follow.
    if (known.watch->trusted()) return;
  }
  known.watch.reset();
  // The whole working tree, also when `dir` is a folder inside it.
  const auto top = run_git(dir, {"rev-parse", "--show-toplevel"});
  if (top && *top) {
    known.top = std::string(text::trim(**top));
    known.watch = WorkingTreeWatch::start(known.top);
  }
  known.unwatchable = !known.watch;
}

// Files whose reading git changes by rules these names hold.
bool is_rule_file(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  return name == ".gitignore" || name == ".gitattributes" || name == ".gitmodules";
}

// Whether git's executable bits count, under settings where git reads the
// tree file by file; none under those where it reads it otherwise (sparse
// or case-folding checkouts, links checked out as plain files).
std::optional<bool> file_modes_when_plain(git_repository* repository) {
  git_config* config = nullptr;
  if (git_repository_config_snapshot(&config, repository) < 0) return std::nullopt;
  const auto flag = [&](const char* name, bool fallback) {
    int value = 0;
    if (git_config_get_bool(&value, config, name) < 0) return fallback;
    return value != 0;
  };
  const bool plain = !flag("core.sparseCheckout", false) && !flag("core.ignorecase", false) &&
                     flag("core.symlinks", true);
  const bool file_modes = flag("core.filemode", true);
  git_config_free(config);
  if (!plain) return std::nullopt;
  return file_modes;
}

// Attributes that hand a file to a program or change its encoding, which
// only git itself applies as git does.
bool filtered_by_attributes(git_repository* repository, const std::string& path) {
  const char* names[] = {"filter", "ident", "working-tree-encoding"};
  const char* values[std::size(names)] = {};
  if (git_attr_get_many(values, repository, GIT_ATTR_CHECK_FILE_THEN_INDEX, path.c_str(),
                        std::size(names), names) < 0)
    return true;
  for (const char* value : values)
    if (git_attr_value(value) != GIT_ATTR_VALUE_UNSPECIFIED) return true;
  return false;
}

// One named file's update of the last tree: `remove` when it is gone,
// nothing to do when `skip`.
struct FileUpdate {
  bool skip = false;
  bool remove = false;
  git_oid blob{};
  git_filemode_t mode = GIT_FILEMODE_BLOB;
};

std::optional<FileUpdate> update_of(git_repository* repository, git_tree* tree, const fs::path& top,
                                    const std::string& path, bool file_modes) {
  if (path.empty() || is_rule_file(path)) return std::nullopt;
  git_tree_entry* found = nullptr;
  const int looked = git_tree_entry_bypath(&found, tree, path.c_str());
  if (looked < 0 && looked != GIT_ENOTFOUND) return std::nullopt;
  std::optional<git_filemode_t> kept;
  if (found) {
    kept = git_tree_entry_filemode(found);
    const git_object_t type = git_tree_entry_type(found);
    git_tree_entry_free(found);
    // A folder or a submodule where a file is named: git's own look.
    if (type != GIT_OBJECT_BLOB) return std::nullopt;
  }
  struct stat info {};
  if (::lstat((top / path).c_str(), &info) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    return FileUpdate{.skip = !kept, .remove = kept.has_value()};
  }
  if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return std::nullopt;
  if (!kept) {
    int ignored = 0;
    if (git_ignore_path_is_ignored(&ignored, repository, path.c_str()) < 0) return std::nullopt;
    if (ignored) return FileUpdate{.skip = true};
  }
  if (S_ISREG(info.st_mode) && filtered_by_attributes(repository, path)) return std::nullopt;
  FileUpdate update;
  if (git_blob_create_from_workdir(&update.blob, repository, path.c_str()) < 0) return std::nullopt;
  if (S_ISLNK(info.st_mode)) {
    update.mode = GIT_FILEMODE_LINK;
  } else if (file_modes) {
    update.mode = info.st_mode & S_IXUSR ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
  } else if (kept && *kept != GIT_FILEMODE_LINK) {
    update.mode = *kept;
  }
  return update;
}

// The last snapshot's tree with the named files as they are now, made in
// this process: each named file hashed, and only the trees on its path
// written again, whatever the size of the rest. None when git's own look
// must take the snapshot: a rule file or a folder among the names, a file
// that attributes filter, or settings that read the tree otherwise.
std::optional<std::string> tree_with_files(const fs::path& top, const std::string& last,
                                           const std::vector<std::string>& files) {
  library::init_library();
  git_repository* opened = nullptr;
  if (git_repository_open_ext(&opened, top.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0)
    return std::nullopt;
  library::Repository repository(opened);
  if (git_repository_is_bare(repository.get())) return std::nullopt;
  const std::optional<bool> file_modes = file_modes_when_plain(repository.get());
  if (!file_modes) return std::nullopt;
  // Attribute and filter lookups would read the whole index (16 MB for
  // 200,000 files) for the rules it holds; the working tree's own rule
  // files say the same here, as any change to one goes to git's look.
  git_index* empty = nullptr;
  if (git_index_new(&empty) < 0) return std::nullopt;
  const library::Index no_index(empty);
  if (git_repository_set_index(repository.get(), empty) < 0) return std::nullopt;
  git_oid base{};
  if (git_oid_fromstr(&base, last.c_str()) < 0) return std::nullopt;
  git_tree* looked_up = nullptr;
  if (git_tree_lookup(&looked_up, repository.get(), &base) < 0) return std::nullopt;
  library::Tree tree(looked_up);
  std::vector<git_tree_update> updates;
  for (const std::string& path : files) {
    auto update = update_of(repository.get(), tree.get(), top, path, *file_modes);
    if (!update) return std::nullopt;
    if (update->skip) continue;
    git_tree_update change{};
    change.action = update->remove ? GIT_TREE_UPDATE_REMOVE : GIT_TREE_UPDATE_UPSERT;
    change.id = update->blob;
    change.filemode = update->mode;
    change.path = path.c_str();
    updates.push_back(change);
  }
  if (updates.empty()) return last;
  git_oid made{};
  if (git_tree_create_updated(&made, repository.get(), tree.get(), updates.size(), updates.data()) <
      0)
    return std::nullopt;
  return library::hex(made);
}

std::optional<std::string> add_and_write(const fs::path& dir, const fs::path& index) {
  if (!run_git_with_index(dir, index, {"add", "-A"})) return std::nullopt;
  return write_scratch_tree(dir, index);
}

std::optional<std::string> take_snapshot(const fs::path& dir, const fs::path& canonical) {
  const auto known = known_checkout(canonical.native());
  const auto index_path = repository_index_path(dir.string());
  const FileStamp repository_index = index_path ? stamp_of(index_path->first, true) : FileStamp{};
  // The scratch index as the last snapshot left it, also so that one
  // replaced by a link stops the snapshot as it always does.
  if (known->tree && known->watch && known->watch->trusted() &&
      known->repository_index == repository_index && known->scratch_index &&
      stamp_of(known->scratch_path) == *known->scratch_index &&
      tree_exists(canonical, *known->tree, known->objects)) {
    if (!known->watch->changed()) return known->tree;
    // Only files were named: the last tree with those files as they are.
    if (auto files = known->watch->take_named_files()) {
      if (auto tree = tree_with_files(known->top, *known->tree, *files)) {
        known->tree = tree;
        return tree;
      }
    }
  }
  known->tree.reset();
  // Watched before the tree is read, so a change made while it is read is
  // reported to the next snapshot.
  watch_working_tree(dir, *known);
  auto scratch = lock_scratch_index(dir);
  if (!scratch) return std::nullopt;
  if (!text::is_valid_utf8(scratch->index.native())) return std::nullopt;
  const bool kept = known->scratch_index && *known->scratch_index == stamp_of(scratch->index) &&
                    known->repository_index == repository_index;
  known->scratch_index.reset();
  std::optional<std::string> tree;
  // A kept index whose objects were pruned since fails to write its tree:
  // the repository's index is the start again.
  if (kept) tree = add_and_write(dir, scratch->index);
  if (!tree) {
    if (!seed_scratch_index(dir, scratch->index)) return std::nullopt;
    tree = add_and_write(dir, scratch->index);
  }
  if (!tree) return std::nullopt;
  known->repository_index = repository_index;
  known->scratch_path = scratch->index;
  known->scratch_index = stamp_of(scratch->index);
  known->tree = tree;
  return tree;
}

}  // namespace

std::optional<std::string> snapshot_working_tree(const fs::path& dir) {
  // Sends to many sessions of one checkout at once share the snapshots
  // taken after they came instead of queueing one each on the owner lock.
  static SharedRuns runs;
  std::error_code error;
  const fs::path canonical = fs::canonical(dir, error);
  if (error) return std::nullopt;
  return runs.run(canonical.native(), [&] { return take_snapshot(dir, canonical); });
}

std::optional<std::string> scratch_index_tree(const fs::path& dir) {
  auto scratch = lock_scratch_index(dir);
  if (!scratch) return std::nullopt;
  if (!seed_scratch_index(dir, scratch->index)) return std::nullopt;
  if (!text::is_valid_utf8(scratch->index.native())) return std::nullopt;
  return write_scratch_tree(dir, scratch->index);
}

}  // namespace quorvel::git
