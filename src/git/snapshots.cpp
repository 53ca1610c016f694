#include "git/snapshots.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <git2/sys/mempack.h>
#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "base/allocator.h"
#include "base/app_data_dir.h"
#include "base/bounded_cache.h"
#include "base/file_memo.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "git/configuration.h"
#include "git/index_file.h"
#include "git/library/libgit2.h"
#include "git/line_endings.h"
#include "git/object_pack.h"
#include "git/private_index.h"
#include "git/queries.h"
#include "git/shared_runs.h"
#include "git/tree_update.h"
#include "git/working_tree_watch.h"
#include "platform/process/open_files.h"
#include "platform/runtime/bounded_pool.h"
#include "store/delete_session.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "qib_lib::git";
constexpr auto kLockPoll = std::chrono::milliseconds(10);

using ObjectDatabase = library::LibraryHandle<git_odb, git_odb_free>;

// After an index change the user's index is copied and compared with the
// last copy on one of these while the watch's stat pass runs.
runtime::BoundedPool& comparison_pool() {
  static runtime::BoundedPool pool(runtime::BoundedPoolOptions{2, 2, "quorvel-index"});
  return pool;
}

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

// A lock git left on the scratch index (a machine that stopped mid-run, a
// git that outlived an earlier version's limit) fails every later run.
// Called with the owner lock held, so no run of ours uses the folder; one
// that no live process holds open was left, and goes.
void remove_left_scratch_lock(const fs::path& index) {
  const fs::path lock = index.string() + ".lock";
  struct stat info {};
  if (::lstat(lock.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  if (process::held_open(lock)) return;
  std::error_code ignored;
  fs::remove(lock, ignored);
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
  remove_left_scratch_lock(index);
  return ScratchIndex{index, std::move(lock)};
}

std::optional<std::string> run_git_with_index(const fs::path& dir, const fs::path& index,
                                              const Args& args, std::chrono::seconds limit) {
  process::Command command = new_git_command(dir, args);
  command.env("GIT_INDEX_FILE", index.string());
  // Run here rather than through run_timed, so that a time-out, whose
  // sentence names the command already, is told apart by the output. A git
  // stopped at the limit may leave the scratch index's lock, which would
  // fail every later run: it is removed with the repository's.
  process::RunOptions options;
  options.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  auto output = run_git_command(std::move(command), std::move(options), dir, {index.parent_path()});
  if (!output) {
    log::warn(kLogTarget, "[snapshot err] git {}: {}", joined(args), output.error().text());
    return std::nullopt;
  }
  if (output->timed_out) {
    log::warn(kLogTarget, "[snapshot err] {}", timed_out_text(run_label(args), limit));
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
    // With the index's own time, so that git looks again at what it would.
    std::error_code error = copy_index_file(source->first, index);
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

// The files outside the working tree whose change changes which files git
// ignores, how it reads them, or its settings, as stat(2) saw them, and
// whether any of them gives attributes. No event tells of a change to
// one, so each snapshot looks at them again.
struct RuleInputs {
  std::map<std::string, FileStamp> files;
  bool attributes = false;
  bool system_attributes = true;  // git reads the system's attributes file
  bool operator==(const RuleInputs&) const = default;
};

// Whether git reads the system's attributes file: not under a true
// GIT_ATTR_NOSYSTEM. None for a value git's reading of it may refuse.
std::optional<bool> git_reads_system_attributes() {
  const char* value = std::getenv("GIT_ATTR_NOSYSTEM");
  if (!value) return true;
  int skipped = 0;
  if (git_config_parse_bool(&skipped, value) < 0) return std::nullopt;
  return skipped == 0;
}

// Whether the library's attribute lookups read a system attributes file:
// "gitattributes" in the first folder of its system search path that
// holds one, whatever GIT_ATTR_NOSYSTEM says.
bool library_reads_system_attributes() {
  git_buf folders{};
  if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, &folders) < 0) return true;
  const std::string list(folders.ptr ? folders.ptr : "");
  git_buf_dispose(&folders);
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t end = std::min(list.find(GIT_PATH_LIST_SEPARATOR, start), list.size());
    const std::string folder = list.substr(start, end - start);
    struct stat info {};
    if (!folder.empty() && ::stat((fs::path(folder) / "gitattributes").c_str(), &info) == 0)
      return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// A configured file of the user's, or git's default "git/{name}" in the
// user's configuration folder.
std::optional<fs::path> user_rule_file(const std::optional<std::string>& configured,
                                       const char* name) {
  const auto home = variable("HOME");
  if (configured && !configured->empty()) {
    if (configured->starts_with("~/") && home) return fs::path(*home) / configured->substr(2);
    return fs::path(*configured);
  }
  if (const auto xdg = variable("XDG_CONFIG_HOME")) return fs::path(*xdg) / "git" / name;
  if (home) return fs::path(*home) / ".config" / "git" / name;
  return std::nullopt;
}

// What "git config --list --show-origin" told of a checkout: the files it
// read and the excludes and attributes files they name, kept with what the
// answer depends on (every file git would read for it, there or not, and
// the variables that point git at them), so that git lists it again only
// after one of those changed. As for any state file, a file changed within
// `kFileSettledAfter` of the listing may change again unseen, so such a
// listing is not kept.
struct ConfigListing {
  std::vector<fs::path> origins;
  std::optional<std::string> excludes, attributes;
  std::map<std::string, std::optional<quorvel::FileStamp>> depends;
  std::string environment;
  bool settled = false;
};

// The variables that choose which configuration files git reads.
std::string config_environment() {
  std::string text;
  for (char** entry = ::environ; entry && *entry; ++entry) {
    const std::string_view item = *entry;
    if (item.starts_with("GIT_CONFIG") || item.starts_with("HOME=") ||
        item.starts_with("XDG_CONFIG_HOME="))
      text.append(item).push_back('\0');
  }
  return text;
}

// The configuration files git reads wherever they exist: the system's, the
// user's and the repository's own.
std::vector<fs::path> default_config_files(const fs::path& git_dir, const fs::path& common_dir) {
  std::vector<fs::path> files = {common_dir / "config", git_dir / "config.worktree"};
  files.push_back(variable("GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig"));
  if (const auto global = variable("GIT_CONFIG_GLOBAL")) {
    files.emplace_back(*global);
  } else {
    if (const auto file = user_rule_file(std::nullopt, "config")) files.push_back(*file);
    if (const auto home = variable("HOME")) files.push_back(fs::path(*home) / ".gitconfig");
  }
  return files;
}

bool listing_holds(const ConfigListing& listing) {
  if (!listing.settled || listing.environment != config_environment()) return false;
  for (const auto& [path, stamp] : listing.depends)
    if (file_stamp(path) != stamp) return false;
  return true;
}

std::optional<ConfigListing> list_config(const fs::path& top, const fs::path& git_dir,
                                         const fs::path& common_dir) {
  const auto listed = run_git(top, {"config", "--list", "--show-origin", "-z"});
  if (!listed || !*listed) return std::nullopt;
  ConfigListing listing;
  listing.environment = config_environment();
  const auto depend = [&](const fs::path& path) {
    const fs::path whole = path.is_absolute() ? path : top / path;
    listing.depends.try_emplace(whole.native(), file_stamp(whole));
  };
  for (const fs::path& path : default_config_files(git_dir, common_dir)) depend(path);
  std::string_view rest = **listed;
  while (!rest.empty()) {
    const auto origin_end = rest.find('\0');
    const auto item_end = rest.find('\0', origin_end + 1);
    if (origin_end == std::string_view::npos || item_end == std::string_view::npos) break;
    const std::string_view origin = rest.substr(0, origin_end);
    const std::string_view item = rest.substr(origin_end + 1, item_end - origin_end - 1);
    rest.remove_prefix(item_end + 1);
    std::optional<fs::path> file;
    if (origin.starts_with("file:")) {
      file = fs::path(std::string(origin.substr(5)));
      listing.origins.push_back(*file);
      depend(*file);
    }
    const auto newline = item.find('\n');
    const std::string_view key = item.substr(0, newline);
    const std::string value(newline == std::string_view::npos ? "" : item.substr(newline + 1));
    if (key == "core.excludesfile") listing.excludes = value;
    if (key == "core.attributesfile") listing.attributes = value;
    // An included file that is not there yet is read once it is; one
    // included on a branch is read or not as HEAD moves.
    const bool include =
        key == "include.path" || (key.starts_with("includeif.") && key.ends_with(".path"));
    if (include && !value.empty()) {
      const auto home = variable("HOME");
      if (value.starts_with("~/") && home) {
        depend(fs::path(*home) / value.substr(2));
      } else if (fs::path(value).is_absolute()) {
        depend(value);
      } else if (file) {
        depend(file->parent_path() / value);
      }
    }
    if (key.starts_with("includeif.onbranch:")) depend(git_dir / "HEAD");
  }
  return listing;
}

// The checkout's configuration listing: the kept one while what it depends
// on is as it was, else git's again.
const ConfigListing* config_listing(std::optional<ConfigListing>& kept, const fs::path& top,
                                    const fs::path& git_dir, const fs::path& common_dir) {
  if (kept && listing_holds(*kept)) return &*kept;
  kept = list_config(top, git_dir, common_dir);
  if (!kept) return nullptr;
  const auto now = SystemClock::instance()->wall_now();
  kept->settled = std::ranges::all_of(kept->depends, [&](const auto& depend) {
    return !depend.second || file_settled(*depend.second, now);
  });
  return &*kept;
}

// Every configuration file git reads here (includes too, as git lists
// them), the ignore and attribute files they name or git's defaults, and
// the repository's own "info/exclude" and "info/attributes".
std::optional<RuleInputs> rule_inputs(std::optional<ConfigListing>& kept, const fs::path& top,
                                      const fs::path& git_dir, const fs::path& common_dir) {
  const ConfigListing* listing = config_listing(kept, top, git_dir, common_dir);
  if (!listing) return std::nullopt;
  RuleInputs inputs;
  const auto add = [&](const fs::path& path) {
    inputs.files[path.native()] = stamp_of(path.is_absolute() ? path : top / path, true);
  };
  for (const fs::path& origin : listing->origins) add(origin);
  const std::optional<std::string>& excludes = listing->excludes;
  const std::optional<std::string>& attributes = listing->attributes;
  const auto system_attributes = git_reads_system_attributes();
  if (!system_attributes) return std::nullopt;
  inputs.system_attributes = *system_attributes;
  const std::vector<fs::path> attribute_files = {
      common_dir / "info" / "attributes", user_rule_file(attributes, "attributes").value_or(""),
      *system_attributes ? "/etc/gitattributes" : ""};
  for (const fs::path& path : attribute_files) {
    if (path.empty()) continue;
    add(path);
    inputs.attributes = inputs.attributes || inputs.files[path.native()].exists;
  }
  add(common_dir / "info" / "exclude");
  if (const auto file = user_rule_file(excludes, "ignore")) add(*file);
  return inputs;
}

// What this process knows of a checkout it took snapshots of: a watch on
// its working tree, its last snapshot, and both index files and the rule
// inputs as that snapshot found and left them. A snapshot of a tree that
// reported nothing since, whose index and rules the user left alone, is
// the last one again; a tree that changed is added to the scratch index
// the last snapshot left while that gives git's own answer, so that
// unchanged files are not read and hashed again.
struct KnownCheckout {
  std::unique_ptr<WorkingTreeWatch> watch;
  fs::path top;  // the watched working tree's top folder
  bool unwatchable = false;
  std::optional<std::string> tree;
  FileStamp repository_index;
  std::optional<RuleInputs> inputs;
  fs::path scratch_path;
  std::optional<FileStamp> scratch_index;
  FileStamp scratch_over;  // the user's index the scratch index was made over
  // The stamp of the scratch folder's copy of the user's index the tree
  // was made over, and that index's stamp.
  std::optional<std::pair<FileStamp, FileStamp>> seen;
  std::optional<ConfigListing> config;
  // The object database of the last snapshot, held open so that the next
  // one finds the packs it read still open, with their windows mapped and
  // the inflated bases of their deltas kept: after a branch switch every
  // folder of the last tree may be read, and each costs a few
  // microseconds then, not tens. A pack removed since is let go with it.
  ObjectDatabase objects;
  std::uint64_t used = 0;
};

// Holds the repository's object database for the next snapshot.
void keep_objects(KnownCheckout& known, git_repository* repository) {
  git_odb* odb = nullptr;
  if (repository && git_repository_odb(&odb, repository) == 0) known.objects.reset(odb);
}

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

// A snapshot's tree may have been pruned since (nothing refers to it).
bool tree_exists(git_repository* repository, const std::string& id) {
  git_oid oid;
  if (git_oid_fromstr(&oid, id.c_str()) < 0) return false;
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, repository) < 0) return false;
  const bool exists = git_odb_exists(odb, &oid) == 1;
  git_odb_free(odb);
  return exists;
}

// Whether the watch went on through what it read since the last look and
// no rule file was named. The files it named are covered by git's look
// that follows.
bool watch_held_steady(KnownCheckout& known) {
  if (!known.watch || !known.watch->trusted()) return false;
  (void)known.watch->changed();
  (void)known.watch->take_named_files();
  (void)known.watch->take_stat_changed_files();
  const bool rules_changed = known.watch->take_rules_changed();
  return known.watch->trusted() && !rules_changed;
}

void watch_working_tree(const fs::path& dir, KnownCheckout& known) {
  if (known.unwatchable) return;
  if (known.watch && known.watch->trusted()) return;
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

// The settings that decide how git reads a file, when git reads the tree
// file by file (none for sparse or case-folding checkouts, or links
// checked out as plain files).
struct ReadSettings {
  bool file_modes = true;
  bool auto_line_endings = false;    // core.autocrlf is true or "input"
  bool strict_line_endings = false;  // core.safecrlf refuses some conversions
  // Whether any attributes file git reads may give a file attributes;
  // without one, the settings alone decide.
  bool attributes = true;
};

std::optional<ReadSettings> read_settings(git_repository* repository) {
  git_config* config = nullptr;
  if (git_repository_config_snapshot(&config, repository) < 0) return std::nullopt;
  const auto flag = [&](const char* name, bool fallback) {
    int value = 0;
    if (git_config_get_bool(&value, config, name) < 0) return fallback;
    return value != 0;
  };
  // Settings that take a word beside true and false: anything but false.
  const auto not_false = [&](const char* name) {
    git_buf text{};
    if (git_config_get_string_buf(&text, config, name) < 0) return false;
    int value = 0;
    const bool set = git_config_parse_bool(&value, text.ptr) < 0 || value != 0;
    git_buf_dispose(&text);
    return set;
  };
  const bool plain = !flag("core.sparseCheckout", false) && !flag("core.ignorecase", false) &&
                     flag("core.symlinks", true);
  ReadSettings settings;
  settings.file_modes = flag("core.filemode", true);
  settings.auto_line_endings = not_false("core.autocrlf");
  // "warn", git's default, only warns.
  settings.strict_line_endings = flag("core.safecrlf", false);
  git_config_free(config);
  if (!plain) return std::nullopt;
  return settings;
}

// How git stores the file's line endings, from its "text", "crlf" and
// "eol" attributes and core.autocrlf as git combines them; none when an
// attribute hands the file to a program or changes its encoding, which
// only git itself applies as git does.
std::optional<LineEndings> line_endings_of(git_repository* repository, const std::string& path,
                                           const ReadSettings& settings) {
  if (!settings.attributes) {
    if (!settings.auto_line_endings) return LineEndings::kAsIs;
    if (settings.strict_line_endings) return std::nullopt;
    return LineEndings::kAuto;
  }
  const char* names[] = {"filter", "ident", "working-tree-encoding", "text", "crlf", "eol"};
  const char* values[std::size(names)] = {};
  if (git_attr_get_many(values, repository, GIT_ATTR_CHECK_FILE_THEN_INDEX, path.c_str(),
                        std::size(names), names) < 0)
    return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i)
    if (git_attr_value(values[i]) != GIT_ATTR_VALUE_UNSPECIFIED) return std::nullopt;
  // None: undecided by this attribute.
  const auto decided = [](const char* value) -> std::optional<LineEndings> {
    switch (git_attr_value(value)) {
      case GIT_ATTR_VALUE_TRUE:
        return LineEndings::kText;
      case GIT_ATTR_VALUE_FALSE:
        return LineEndings::kAsIs;
      case GIT_ATTR_VALUE_STRING:
        if (std::string_view(value) == "input") return LineEndings::kText;
        if (std::string_view(value) == "auto") return LineEndings::kAuto;
        return std::nullopt;
      default:
        return std::nullopt;
    }
  };
  std::optional<LineEndings> endings = decided(values[3]);
  if (!endings) endings = decided(values[4]);
  if (endings != LineEndings::kAsIs && git_attr_value(values[5]) == GIT_ATTR_VALUE_STRING) {
    const std::string_view eol = values[5];
    if ((eol == "lf" || eol == "crlf") && endings != LineEndings::kAuto)
      endings = LineEndings::kText;
  }
  if (!endings) endings = settings.auto_line_endings ? LineEndings::kAuto : LineEndings::kAsIs;
  if (*endings != LineEndings::kAsIs && settings.strict_line_endings) return std::nullopt;
  return endings;
}

// The blob git stores for a file whose line endings it converts, read
// whole; none for one too large to read so (git's look reads it).
constexpr std::size_t kMostConvertedBytes = std::size_t{32} << 20;

std::optional<git_oid> write_converted_blob(git_repository* repository, git_odb* odb,
                                            const fs::path& file, LineEndings endings,
                                            const IndexedFile* indexed) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 ||
      static_cast<std::size_t>(info.st_size) > kMostConvertedBytes)
    return std::nullopt;
  std::string content;
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
  }
  const auto indexed_holds_crlf = [&]() -> std::optional<bool> {
    if (!indexed) return false;
    git_oid id{};
    std::memcpy(id.id, indexed->id.data(), indexed->id.size());
    git_blob* blob = nullptr;
    if (git_blob_lookup(&blob, repository, &id) < 0) return std::nullopt;
    const library::Blob owned(blob);
    return holds_crlf(std::string_view(static_cast<const char*>(git_blob_rawcontent(blob)),
                                       static_cast<std::size_t>(git_blob_rawsize(blob))));
  };
  const auto stored = stored_content(content, endings, indexed_holds_crlf);
  if (!stored) return std::nullopt;
  git_oid id{};
  if (git_odb_write(&id, odb, stored->data(), stored->size(), GIT_OBJECT_BLOB) < 0)
    return std::nullopt;
  return id;
}

// The blob of the file's bytes (a link's target), written as they are.
std::optional<git_oid> write_blob(git_odb* odb, const fs::path& file, const struct stat& info) {
  git_oid id{};
  if (S_ISLNK(info.st_mode)) {
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    const ssize_t length = ::readlink(file.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) != target.size() - 1) return std::nullopt;
    if (git_odb_write(&id, odb, target.data(), static_cast<std::size_t>(length), GIT_OBJECT_BLOB) <
        0)
      return std::nullopt;
    return id;
  }
  process::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  git_odb_stream* stream = nullptr;
  const auto size = static_cast<git_object_size_t>(info.st_size);
  if (git_odb_open_wstream(&stream, odb, size, GIT_OBJECT_BLOB) < 0) return std::nullopt;
  std::unique_ptr<git_odb_stream, decltype(&git_odb_stream_free)> owned(stream,
                                                                        git_odb_stream_free);
  char buffer[64 * 1024];
  git_object_size_t left = size;
  while (left > 0) {
    const ssize_t got = ::read(fd.get(), buffer, std::min<git_object_size_t>(left, sizeof buffer));
    if (got < 0 && errno == EINTR) continue;
    // Shorter than it was: it changed while read, and git's look reads it.
    if (got <= 0) return std::nullopt;
    if (git_odb_stream_write(stream, buffer, static_cast<std::size_t>(got)) < 0)
      return std::nullopt;
    left -= static_cast<git_object_size_t>(got);
  }
  if (git_odb_stream_finalize_write(&id, stream) < 0) return std::nullopt;
  return id;
}

// Whether git takes the file as its index entry records it, unread: the
// entry's stat data are the file's, and the file was last written before
// the index file was. One written as late as the index may have been
// written again within the same clock tick unseen (git's racy-clean rule),
// and one git smudged (its size zeroed) is read again.
bool index_entry_holds(const IndexedFile& entry, const struct stat& info,
                       const FileStamp& index_file, bool file_modes) {
  static constexpr std::array<unsigned char, 20> kEmptyBlob = {
      0xe6, 0x9d, 0xe2, 0x9b, 0xb2, 0xd1, 0xd6, 0x43, 0x4b, 0x8b,
      0x29, 0xae, 0x77, 0x5a, 0xd8, 0xc2, 0xe4, 0x8c, 0x53, 0x91};
  if (!index_file.exists || entry.intent_to_add) return false;
  const auto low = [](auto value) { return static_cast<std::uint32_t>(value); };
  const IndexedStat now{
      low(info.st_ctim.tv_sec),  low(info.st_ctim.tv_nsec), low(info.st_mtim.tv_sec),
      low(info.st_mtim.tv_nsec), low(info.st_dev),          low(info.st_ino),
      low(info.st_uid),          low(info.st_gid),          low(info.st_size)};
  if (now != entry.stat || (entry.stat.size == 0 && entry.id != kEmptyBlob)) return false;
  if (S_ISLNK(info.st_mode)) {
    if (entry.mode != GIT_FILEMODE_LINK) return false;
  } else if (entry.mode == GIT_FILEMODE_BLOB || entry.mode == GIT_FILEMODE_BLOB_EXECUTABLE) {
    const bool executable = entry.mode == GIT_FILEMODE_BLOB_EXECUTABLE;
    if (file_modes && ((info.st_mode & S_IXUSR) != 0) != executable) return false;
  } else {
    return false;
  }
  return info.st_mtim.tv_sec < index_file.modified_seconds ||
         (info.st_mtim.tv_sec == index_file.modified_seconds &&
          info.st_mtim.tv_nsec < index_file.modified_nanoseconds);
}

// One named file's update of the last tree: `remove` when it is gone,
// nothing to do when `skip`.
struct FileUpdate {
  bool skip = false;
  bool remove = false;
  git_oid blob{};
  git_filemode_t mode = GIT_FILEMODE_BLOB;
};

// What "git add -A" makes of one file over a copy of the user's index
// (`index_file` as it was copied) whose entry for it is `indexed`, given
// that the last tree is what it made of the file before, over an index
// whose entry differed when `changes` names the path; none where only
// git's look can tell.
std::optional<FileUpdate> update_of(git_repository* repository, git_odb* odb, git_tree* tree,
                                    TreeCache& trees, const fs::path& top, const std::string& path,
                                    const ReadSettings& settings, const IndexedFile* indexed,
                                    const FileStamp& index_file, const IndexChanges* changes) {
  if (path.empty() || is_rule_file(path)) return std::nullopt;
  const bool entry_changed =
      changes && std::binary_search(changes->paths.begin(), changes->paths.end(), path);
  if (indexed) {
    // A conflict is resolved by modes git takes from no entry; a
    // submodule's commit is read by git.
    if (indexed->stage != 0 || indexed->mode == GIT_FILEMODE_COMMIT) return std::nullopt;
    // git keeps the indexed blob of these, whatever the disk holds.
    if (indexed->assume_unchanged || indexed->skip_worktree) {
      if (!entry_changed) return FileUpdate{.skip = true};
      FileUpdate kept{.mode = static_cast<git_filemode_t>(indexed->mode)};
      std::memcpy(kept.blob.id, indexed->id.data(), indexed->id.size());
      // git's look refuses an entry whose blob is not stored.
      if (git_odb_exists(odb, &kept.blob) != 1) return std::nullopt;
      return kept;
    }
  }
  // A file the index no longer holds is judged as a new one.
  const bool dropped = changes && changes->dropped.contains(path);
  bool unread = false;
  const TreeEntry* found = trees.entry_by_path(*git_tree_id(tree), path, unread);
  if (unread) return std::nullopt;
  const bool in_tree = found != nullptr;
  // A folder or a submodule where a file is named: git's own look.
  if (found && !found->is_blob()) return std::nullopt;
  struct stat info {};
  if (::lstat((top / path).c_str(), &info) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    return FileUpdate{.skip = !in_tree, .remove = in_tree};
  }
  if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return std::nullopt;
  // The rules are as the last tree was made by, so a file it holds is
  // still not ignored, unless the index held it then; an indexed file
  // never is.
  if ((!in_tree || dropped) && !indexed) {
    int ignored = 0;
    if (git_ignore_path_is_ignored(&ignored, repository, path.c_str()) < 0) return std::nullopt;
    if (ignored) return FileUpdate{.skip = !in_tree, .remove = in_tree};
  }
  if (indexed && index_entry_holds(*indexed, info, index_file, settings.file_modes)) {
    FileUpdate kept{.mode = static_cast<git_filemode_t>(indexed->mode)};
    std::memcpy(kept.blob.id, indexed->id.data(), indexed->id.size());
    return kept;
  }
  const auto endings =
      S_ISREG(info.st_mode) ? line_endings_of(repository, path, settings) : LineEndings::kAsIs;
  if (!endings) return std::nullopt;
  const auto blob = *endings == LineEndings::kAsIs
                        ? write_blob(odb, top / path, info)
                        : write_converted_blob(repository, odb, top / path, *endings, indexed);
  if (!blob) return std::nullopt;
  FileUpdate update{.blob = *blob};
  if (S_ISLNK(info.st_mode)) {
    update.mode = GIT_FILEMODE_LINK;
  } else if (settings.file_modes) {
    update.mode = info.st_mode & S_IXUSR ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
  } else if (indexed && (indexed->mode == GIT_FILEMODE_BLOB ||
                         indexed->mode == GIT_FILEMODE_BLOB_EXECUTABLE)) {
    update.mode = static_cast<git_filemode_t>(indexed->mode);
  }
  return update;
}

// Many objects are written as one pack, since a file of its own costs each
// a few file system calls that outweigh its hashing; a few stay loose, as
// git leaves them, so that packs do not pile up between collections. The
// pack is made in memory, so only a batch of modest size goes there.
constexpr std::size_t kPackedFromFiles = 32;
constexpr std::uint64_t kMostPackedBytes = std::uint64_t{64} << 20;

bool pack_the_writes(const fs::path& top, const std::vector<std::string>& files) {
  if (files.size() < kPackedFromFiles) return false;
  std::uint64_t bytes = 0;
  for (const std::string& path : files) {
    struct stat info {};
    if (::lstat((top / path).c_str(), &info) == 0)
      bytes += static_cast<std::uint64_t>(info.st_size);
    if (bytes > kMostPackedBytes) return false;
  }
  return true;
}

// The objects written to an object database while this is attached, kept
// in memory until `write` puts the named ones into the repository as one
// pack; the database owns the memory store and frees it with itself.
class PackedWrites {
 public:
  bool attach(git_odb* odb) {
    if (git_mempack_new(&store_) < 0) return false;
    if (git_odb_add_backend(odb, store_, 999) < 0) {
      store_->free(store_);
      store_ = nullptr;
      return false;
    }
    return true;
  }
  bool attached() const { return store_ != nullptr; }
  // An object whose id the caller computed, kept with the others.
  bool store(const git_oid& id, const std::string& content, git_object_t type) {
    return store_->write(store_, &id, content.data(), content.size(), type) == 0;
  }

  // `objects` must name every object written since `attach`. Those the
  // repository held already were only freshened there, so the memory
  // store holds none of them, and they are not packed again.
  bool write(git_repository* repository, std::vector<git_oid> objects) {
    if (!store_) return true;
    std::erase_if(objects, [&](const git_oid& id) { return store_->exists(store_, &id) != 1; });
    // Straight from the memory store: a read through the database would
    // hash each object again to check it.
    std::unique_ptr<void, void (*)(void*)> last(nullptr, free_object_bytes);
    const ObjectReader read = [&](const git_oid& id, git_object_t& type, std::string_view& bytes) {
      void* data = nullptr;
      std::size_t size = 0;
      if (store_->read(&data, &size, &type, store_, &id) < 0) return false;
      last.reset(data);
      bytes = std::string_view(static_cast<const char*>(data), size);
      return true;
    };
    return write_object_pack(repository, std::move(objects), read) &&
           git_mempack_reset(store_) == 0;
  }

 private:
  static void free_object_bytes(void* data) { git_odb_backend_data_free(nullptr, data); }
  git_odb_backend* store_ = nullptr;
};

// Whether a store of the database holds the object, whose time is then
// moved on as git's own write of it would (so that a collection keeps an
// object a new snapshot refers to): a branch switched to holds all its
// folders already, and the database's write would hash each again first.
bool freshen_stored(git_odb* odb, const git_oid& id) {
  for (std::size_t i = 0; i < git_odb_num_backends(odb); ++i) {
    git_odb_backend* store = nullptr;
    if (git_odb_get_backend(&store, odb, i) == 0 && store->freshen &&
        store->freshen(store, &id) == 0)
      return true;
  }
  return false;
}

// The user's index entries of the named files; none when git's look must
// judge them: an index this does not read, or a rule file the index holds
// that is not on disk (git then reads its rules from the index). After an
// index change the files are mostly those whose entries changed, which
// the comparison of the two indexes found already.
std::optional<IndexLookup> indexed_files(const fs::path& top, const fs::path& index,
                                         const std::vector<std::string>& files,
                                         const IndexChanges* changes) {
  const auto changed = [&](const std::string& path) {
    return std::binary_search(changes->paths.begin(), changes->paths.end(), path);
  };
  auto lookup = changes && std::ranges::all_of(files, changed)
                    ? std::optional(changes->later)
                    : look_up_index(index, std::set<std::string>(files.begin(), files.end()));
  if (!lookup) return std::nullopt;
  for (const std::string& rule_file : lookup->rule_files) {
    struct stat info {};
    if (::lstat((top / rule_file).c_str(), &info) != 0) return std::nullopt;
  }
  return lookup;
}

// The last snapshot's tree with the named files as they are now, made in
// this process: each named file hashed, and only the trees on its path
// written again, whatever the size of the rest. None when git's own look
// must take the snapshot: a rule file or a folder among the names, a file
// that attributes filter or convert, or settings that read the tree
// otherwise.
std::optional<std::string> tree_with_files(git_repository* repository, const fs::path& top,
                                           const fs::path& index, const FileStamp& index_file,
                                           const std::string& last,
                                           const std::vector<std::string>& files,
                                           const IndexChanges* changes, bool attributes,
                                           bool system_attributes) {
  std::optional<ReadSettings> settings = read_settings(repository);
  if (!settings) return std::nullopt;
  settings->attributes = attributes;
  // The library would apply a system attributes file that git skips.
  if (attributes && !system_attributes && library_reads_system_attributes()) return std::nullopt;
  const auto lookup = indexed_files(top, index, files, changes);
  if (!lookup) return std::nullopt;
  // Attribute and filter lookups would read the whole index (16 MB for
  // 200,000 files) for the rules it holds; the working tree's own rule
  // files say the same here, as any change to one goes to git's look and
  // one that is only in the index stops this above.
  git_index* empty = nullptr;
  if (git_index_new(&empty) < 0) return std::nullopt;
  const library::Index no_index(empty);
  if (git_repository_set_index(repository, empty) < 0) return std::nullopt;
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, repository) < 0) return std::nullopt;
  const std::unique_ptr<git_odb, decltype(&git_odb_free)> owned_odb(odb, git_odb_free);
  PackedWrites packed;
  if (pack_the_writes(top, files) && !packed.attach(odb)) return std::nullopt;
  git_oid base{};
  if (git_oid_fromstr(&base, last.c_str()) < 0) return std::nullopt;
  git_tree* looked_up = nullptr;
  if (git_tree_lookup(&looked_up, repository, &base) < 0) return std::nullopt;
  library::Tree tree(looked_up);
  TreeCache trees(repository);
  std::vector<TreeChange> changed;
  for (const std::string& path : files) {
    const auto indexed = lookup->found.find(path);
    auto update =
        update_of(repository, odb, tree.get(), trees, top, path, *settings,
                  indexed == lookup->found.end() ? nullptr : &indexed->second, index_file, changes);
    if (!update) return std::nullopt;
    if (update->skip) continue;
    changed.push_back({path, update->remove, update->blob, update->mode});
  }
  if (changed.empty()) return last;
  std::vector<git_oid> written;
  const TreeWriter write = [&](const std::string& content, const git_oid& id) {
    if (freshen_stored(odb, id)) return true;
    written.push_back(id);
    if (packed.attached()) return packed.store(id, content, GIT_OBJECT_TREE);
    git_oid stored{};
    return git_odb_write(&stored, odb, content.data(), content.size(), GIT_OBJECT_TREE) == 0;
  };
  const auto made = updated_tree(repository, tree.get(), changed, write, &trees);
  if (!made) return std::nullopt;
  if (packed.attached()) {
    for (const TreeChange& change : changed)
      if (!change.remove) written.push_back(change.id);
    if (!packed.write(repository, std::move(written))) return std::nullopt;
  }
  return library::hex(*made);
}

// Whether the path names something other than a folder on disk (or may).
bool names_a_file(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return !S_ISDIR(info.st_mode);
  return errno != ENOENT && errno != ENOTDIR;
}

// Whether "git add -A" over the kept scratch index gives what it gives over
// a copy of the user's: every entry of the user's index must be in the
// kept one with the same stage, flags and mode (but for the executable bit
// where git takes that from the disk), or be a plain entry whose file is
// gone, which both drop. An entry only the user's index holds would be
// judged there as a new file: hidden by an ignore rule, or made 100644
// under core.filemode=false.
bool kept_index_holds_the_users(const fs::path& users, const fs::path& kept, const fs::path& top,
                                bool file_modes) {
  auto user_entries = IndexEntries::open(users);
  auto kept_entries = IndexEntries::open(kept);
  if (!user_entries || !kept_entries) return false;
  const auto same_mode = [&](std::uint32_t a, std::uint32_t b) {
    if (a == b) return true;
    return file_modes && (a & S_IFMT) == S_IFREG && (b & S_IFMT) == S_IFREG;
  };
  IndexedFile user, held;
  std::string_view user_path, held_path;
  bool more_held = kept_entries->next(held, held_path);
  while (user_entries->next(user, user_path)) {
    // Both are in git's order: by path, then stage.
    while (more_held &&
           (held_path < user_path || (held_path == user_path && held.stage < user.stage)))
      more_held = kept_entries->next(held, held_path);
    if (more_held && held_path == user_path && held.stage == user.stage &&
        held.assume_unchanged == user.assume_unchanged &&
        held.skip_worktree == user.skip_worktree && held.intent_to_add == user.intent_to_add &&
        same_mode(held.mode, user.mode))
      continue;
    const bool plain =
        user.stage == 0 && !user.assume_unchanged && !user.skip_worktree && !user.intent_to_add;
    if (plain && !names_a_file(top / user_path)) continue;
    return false;
  }
  return !user_entries->failed() && !kept_entries->failed();
}

std::optional<std::string> add_and_write(const fs::path& dir, const fs::path& index) {
  if (!run_git_with_index(dir, index, {"add", "-A"})) return std::nullopt;
  return write_scratch_tree(dir, index);
}

// The repository `dir` is in, found and configured as git does; none
// where the library would read it otherwise.
library::Repository open_repository(const fs::path& dir) {
  return open_as_git_reads(dir, is_inside_folder(dir, sandboxes_folder()));
}

// What an in-process answer learned of the watch before it gave up: that
// it took the watch's news, and whether the watch held steady through it
// (trusted, no rule file named).
struct WatchLook {
  bool taken = false;
  bool steady = false;
  bool many_files = false;  // read as many files as are packed
};

// What the watch told since the last look.
struct WatchNews {
  bool any = false;
  std::vector<std::string> stat_changed;
  bool rules_changed = false;
  std::optional<std::vector<std::string>> named;
};

WatchNews read_watch(WorkingTreeWatch& watch) {
  WatchNews news;
  news.any = watch.changed();
  news.stat_changed = watch.take_stat_changed_files();
  news.rules_changed = watch.take_rules_changed();
  news.named = watch.take_named_files();
  return news;
}

// The last tree again, or with the files the watch named or found changed
// as they are now, and those whose entries `changes` tells differ from the
// index the last tree was made over; none when git's look must take the
// snapshot.
std::optional<std::string> answer_from_watch(KnownCheckout& known, git_repository* repository,
                                             const fs::path& index, const FileStamp& index_file,
                                             const IndexChanges* changes, WatchNews news,
                                             WatchLook& look) {
  WorkingTreeWatch& watch = *known.watch;
  std::vector<std::string> files = std::move(news.stat_changed);
  look = {true, watch.trusted() && !news.rules_changed};
  if (!news.any && files.empty() && !changes) return known.tree;
  if (!look.steady || !news.named) return std::nullopt;
  files.insert(files.end(), news.named->begin(), news.named->end());
  if (changes) files.insert(files.end(), changes->paths.begin(), changes->paths.end());
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  if (files.size() > kMostNamedFiles) return std::nullopt;
  look.many_files = files.size() >= kPackedFromFiles;
  return tree_with_files(repository, known.top, index, index_file, *known.tree, files, changes,
                         known.inputs->attributes || watch.attributes_seen(),
                         known.inputs->system_attributes);
}

constexpr std::string_view kSeenIndex = "seen-index";
constexpr std::string_view kNextSeenIndex = "seen-index.next";

// The user's index written over the plain file at `target`, with the
// index's time, keeping the blocks the file holds: a file system that
// discards freed blocks takes several milliseconds to free and take again
// those of a large index.
bool overwrite_with_index(const fs::path& users, const fs::path& target) {
  const process::UniqueFd to(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  const process::UniqueFd from(::open(users.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat target_info {
  }, info{};
  if (!to.valid() || !from.valid() || ::fstat(to.get(), &target_info) != 0 ||
      !S_ISREG(target_info.st_mode) || target_info.st_nlink != 1 || ::fstat(from.get(), &info) != 0)
    return false;
  off_t offset = 0;
  if (::lseek(to.get(), 0, SEEK_SET) != 0) return false;
  while (offset < info.st_size) {
    const ssize_t sent =
        ::sendfile(to.get(), from.get(), &offset, static_cast<std::size_t>(info.st_size - offset));
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
  }
  const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, info.st_mtim};
  return ::ftruncate(to.get(), info.st_size) == 0 && ::futimens(to.get(), times) == 0;
}

// A copy of the user's index as it was when stamped: none when it was
// rewritten meanwhile. Whatever else stood at `target` (a link too) is
// replaced.
bool copy_user_index(const fs::path& users, const FileStamp& stamp, const fs::path& target) {
  if (!overwrite_with_index(users, target)) {
    std::error_code error;
    fs::remove(target, error);
    if (copy_index_file(users, target)) return false;
  }
  return stamp_of(users, true) == stamp;
}

// After the user's index changed (a branch switch, a reset, staging): the
// last tree with the files the watch reports and the paths whose entries
// differ from the copy of the index it was made over, which the new copy
// replaces. The scratch lock must be held.
std::optional<std::string> answer_after_index_change(KnownCheckout& known,
                                                     git_repository* repository,
                                                     const fs::path& folder, const fs::path& users,
                                                     const FileStamp& users_stamp,
                                                     WatchLook& look) {
  const fs::path seen = folder / kSeenIndex;
  const fs::path next = folder / kNextSeenIndex;
  if (!known.seen || known.seen->second != known.repository_index ||
      stamp_of(seen) != known.seen->first)
    return std::nullopt;
  // The copy and its comparison go on beside the watch's stat pass.
  auto comparing = comparison_pool().submit([&]() -> std::optional<IndexChanges> {
    if (!copy_user_index(users, users_stamp, next)) return std::nullopt;
    return index_changes(seen, next, kMostNamedFiles);
  });
  WatchNews news = read_watch(*known.watch);
  const auto changes = comparing.get();
  if (!changes) {
    look = {true, known.watch->trusted() && !news.rules_changed};
    return std::nullopt;
  }
  auto tree =
      answer_from_watch(known, repository, next, users_stamp, &*changes, std::move(news), look);
  if (!tree) return std::nullopt;
  // Swapped, so that the older copy's blocks are written over next time.
  const bool swapped =
      ::renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, seen.c_str(), RENAME_EXCHANGE) == 0;
  std::error_code error;
  if (!swapped) fs::rename(next, seen, error);
  known.seen.reset();
  if (!error) known.seen.emplace(stamp_of(seen), users_stamp);
  known.repository_index = users_stamp;
  return tree;
}

// Keeps a copy of the user's index the tree was just made over, for the
// next snapshot to tell what an index change changed.
void record_seen_index(KnownCheckout& known, const fs::path& folder, const fs::path& users,
                       const FileStamp& users_stamp) {
  const fs::path seen = folder / kSeenIndex;
  if (known.seen && known.seen->second == users_stamp && stamp_of(seen) == known.seen->first)
    return;
  known.seen.reset();
  if (!users_stamp.exists || !copy_user_index(users, users_stamp, seen)) return;
  known.seen.emplace(stamp_of(seen), users_stamp);
}

std::optional<std::string> take_snapshot(const fs::path& dir, const fs::path& canonical) {
  const auto known = known_checkout(canonical.native());
  const auto index_path = repository_index_path(dir.string());
  const FileStamp repository_index = index_path ? stamp_of(index_path->first, true) : FileStamp{};
  const library::Repository repository = open_repository(canonical);
  std::optional<RuleInputs> inputs;
  if (repository && !git_repository_is_bare(repository.get()))
    inputs = rule_inputs(known->config, git_repository_workdir(repository.get()),
                         git_repository_path(repository.get()),
                         git_repository_commondir(repository.get()));
  // The same rules, and the scratch index as the last snapshot left it
  // (also so that one replaced by a link stops the snapshot as it always
  // does).
  const bool same_rules = inputs && known->inputs == inputs && index_path;
  const bool same_index = known->repository_index == repository_index;
  std::optional<ScratchIndex> scratch;
  WatchLook look;
  // The in-process reading stands on the library's view of the settings,
  // which a sandboxed checkout's git does not share.
  if (same_rules && known->tree && known->watch && known->watch->trusted() &&
      known->scratch_index && stamp_of(known->scratch_path) == *known->scratch_index &&
      !is_inside_folder(canonical, sandboxes_folder()) &&
      tree_exists(repository.get(), *known->tree)) {
    std::optional<std::string> tree;
    if (same_index) {
      tree = answer_from_watch(*known, repository.get(), index_path->first, repository_index,
                               nullptr, read_watch(*known->watch), look);
    } else {
      scratch = lock_scratch_index(dir);
      if (!scratch) return std::nullopt;
      tree = answer_after_index_change(*known, repository.get(), scratch->index.parent_path(),
                                       index_path->first, repository_index, look);
    }
    if (tree) {
      known->tree = tree;
      keep_objects(*known, repository.get());
      // What reading many files freed stays with the allocator otherwise.
      if (look.many_files) release_free_memory();
      return tree;
    }
  }
  known->tree.reset();
  const bool rules_steady = look.taken ? look.steady : watch_held_steady(*known);
  // Watched before the tree is read, so a change made while it is read is
  // reported to the next snapshot; what listing the tree freed goes back.
  const bool watched = known->watch && known->watch->trusted();
  watch_working_tree(dir, *known);
  if (!watched && known->watch) release_free_memory();
  if (!scratch) scratch = lock_scratch_index(dir);
  if (!scratch) return std::nullopt;
  if (!text::is_valid_utf8(scratch->index.native())) return std::nullopt;
  // The scratch index the last snapshot left gives git's answer while the
  // rules and the user's index it was made over hold and no line ending
  // conversion asks the index what it held (the scratch index holds the
  // last snapshot's blobs, not the user's).
  const auto settings = repository ? read_settings(repository.get()) : std::nullopt;
  const bool kept = same_rules && same_index && known->scratch_over == repository_index &&
                    rules_steady && known->scratch_index &&
                    *known->scratch_index == stamp_of(scratch->index) && settings &&
                    !settings->auto_line_endings && !inputs->attributes && known->watch &&
                    !known->watch->attributes_seen() &&
                    kept_index_holds_the_users(index_path->first, scratch->index, known->top,
                                               settings->file_modes);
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
  if (index_path)
    record_seen_index(*known, scratch->index.parent_path(), index_path->first, repository_index);
  known->repository_index = repository_index;
  known->scratch_over = repository_index;
  known->inputs = inputs;
  known->scratch_path = scratch->index;
  known->scratch_index = stamp_of(scratch->index);
  known->tree = tree;
  keep_objects(*known, repository.get());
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
