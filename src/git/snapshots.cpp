#include "git/snapshots.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <git2/sys/mempack.h>
#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "base/app_data_dir.h"
#include "base/bounded_cache.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "git/configuration.h"
#include "git/index_file.h"
#include "git/library/libgit2.h"
#include "git/line_endings.h"
#include "git/object_pack.h"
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

// The files outside the working tree whose change changes which files git
// ignores, how it reads them, or its settings, as stat(2) saw them, and
// whether any of them gives attributes. No event tells of a change to
// one, so each snapshot looks at them again.
struct RuleInputs {
  std::map<std::string, FileStamp> files;
  bool attributes = false;
  bool operator==(const RuleInputs&) const = default;
};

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

// Every configuration file git reads here (includes too, as git lists
// them), the ignore and attribute files they name or git's defaults, and
// the repository's own "info/exclude" and "info/attributes".
std::optional<RuleInputs> rule_inputs(const fs::path& top, const fs::path& common_dir) {
  const auto listed = run_git(top, {"config", "--list", "--show-origin", "-z"});
  if (!listed || !*listed) return std::nullopt;
  RuleInputs inputs;
  const auto add = [&](const fs::path& path) {
    inputs.files[path.native()] = stamp_of(path.is_absolute() ? path : top / path, true);
  };
  std::optional<std::string> excludes, attributes;
  std::string_view rest = **listed;
  while (!rest.empty()) {
    const auto origin_end = rest.find('\0');
    const auto item_end = rest.find('\0', origin_end + 1);
    if (origin_end == std::string_view::npos || item_end == std::string_view::npos) break;
    const std::string_view origin = rest.substr(0, origin_end);
    const std::string_view item = rest.substr(origin_end + 1, item_end - origin_end - 1);
    rest.remove_prefix(item_end + 1);
    if (origin.starts_with("file:")) add(fs::path(std::string(origin.substr(5))));
    const auto newline = item.find('\n');
    const std::string_view key = item.substr(0, newline);
    const std::string value(newline == std::string_view::npos ? "" : item.substr(newline + 1));
    if (key == "core.excludesfile") excludes = value;
    if (key == "core.attributesfile") attributes = value;
  }
  const std::vector<fs::path> attribute_files = {
      common_dir / "info" / "attributes", user_rule_file(attributes, "attributes").value_or(""),
      "/etc/gitattributes"};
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
  const bool rules_changed = known.watch->take_rules_changed();
  (void)known.watch->take_named_files();
  (void)known.watch->take_stat_changed_files();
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

// One named file's update of the last tree: `remove` when it is gone,
// nothing to do when `skip`.
struct FileUpdate {
  bool skip = false;
  bool remove = false;
  git_oid blob{};
  git_filemode_t mode = GIT_FILEMODE_BLOB;
};

// What "git add -A" makes of one file over a copy of the user's index
// whose entry for it is `indexed`, given that the last tree is what it
// made of the file before; none where only git's look can tell.
std::optional<FileUpdate> update_of(git_repository* repository, git_odb* odb, git_tree* tree,
                                    const fs::path& top, const std::string& path,
                                    const ReadSettings& settings, const IndexedFile* indexed) {
  if (path.empty() || is_rule_file(path)) return std::nullopt;
  if (indexed) {
    // A conflict is resolved by modes git takes from no entry; a
    // submodule's commit is read by git.
    if (indexed->stage != 0 || indexed->mode == GIT_FILEMODE_COMMIT) return std::nullopt;
    // git keeps the indexed blob of these, whatever the disk holds.
    if (indexed->assume_unchanged || indexed->skip_worktree) return FileUpdate{.skip = true};
  }
  git_tree_entry* found = nullptr;
  const int looked = git_tree_entry_bypath(&found, tree, path.c_str());
  if (looked < 0 && looked != GIT_ENOTFOUND) return std::nullopt;
  const bool in_tree = found != nullptr;
  if (found) {
    const git_object_t type = git_tree_entry_type(found);
    git_tree_entry_free(found);
    // A folder or a submodule where a file is named: git's own look.
    if (type != GIT_OBJECT_BLOB) return std::nullopt;
  }
  struct stat info {};
  if (::lstat((top / path).c_str(), &info) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    return FileUpdate{.skip = !in_tree, .remove = in_tree};
  }
  if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return std::nullopt;
  // The rules are as the last tree was made by, so a file it holds is
  // still not ignored; an indexed file never is.
  if (!in_tree && !indexed) {
    int ignored = 0;
    if (git_ignore_path_is_ignored(&ignored, repository, path.c_str()) < 0) return std::nullopt;
    if (ignored) return FileUpdate{.skip = true};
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

  // `objects` must name every object written since `attach`.
  bool write(git_repository* repository, git_odb* odb, std::vector<git_oid> objects) {
    if (!store_) return true;
    return write_object_pack(repository, odb, std::move(objects)) && git_mempack_reset(store_) == 0;
  }

 private:
  git_odb_backend* store_ = nullptr;
};

// The new blobs of `updates` and the trees on their paths in `tree`: what
// updating the last tree wrote.
std::vector<git_oid> written_objects(git_tree* tree, const std::vector<git_tree_update>& updates) {
  std::vector<git_oid> objects = {*git_tree_id(tree)};
  std::set<std::string> folders;
  for (const git_tree_update& update : updates) {
    if (update.action == GIT_TREE_UPDATE_UPSERT) objects.push_back(update.id);
    std::string_view path = update.path;
    for (auto slash = path.rfind('/'); slash != std::string_view::npos; slash = path.rfind('/')) {
      path = path.substr(0, slash);
      if (!folders.emplace(path).second) break;
    }
  }
  for (const std::string& folder : folders) {
    git_tree_entry* entry = nullptr;
    // A folder emptied by the update is gone from the tree.
    if (git_tree_entry_bypath(&entry, tree, folder.c_str()) < 0) continue;
    objects.push_back(*git_tree_entry_id(entry));
    git_tree_entry_free(entry);
  }
  return objects;
}

// The user's index entries of the named files; none when git's look must
// judge them: an index this does not read, or a rule file the index holds
// that is not on disk (git then reads its rules from the index).
std::optional<IndexLookup> indexed_files(const fs::path& top, const fs::path& index,
                                         const std::vector<std::string>& files) {
  auto lookup = look_up_index(index, std::set<std::string>(files.begin(), files.end()));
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
                                           const fs::path& index, const std::string& last,
                                           const std::vector<std::string>& files) {
  const std::optional<ReadSettings> settings = read_settings(repository);
  if (!settings) return std::nullopt;
  const auto lookup = indexed_files(top, index, files);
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
  std::vector<git_tree_update> updates;
  for (const std::string& path : files) {
    const auto indexed = lookup->found.find(path);
    auto update = update_of(repository, odb, tree.get(), top, path, *settings,
                            indexed == lookup->found.end() ? nullptr : &indexed->second);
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
  if (git_tree_create_updated(&made, repository, tree.get(), updates.size(), updates.data()) < 0)
    return std::nullopt;
  if (packed.attached()) {
    git_tree* written = nullptr;
    if (git_tree_lookup(&written, repository, &made) < 0) return std::nullopt;
    const library::Tree new_tree(written);
    if (!packed.write(repository, odb, written_objects(written, updates))) return std::nullopt;
  }
  return library::hex(made);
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

// The last tree again, or with the files the watch named as they are now;
// none when git's look must take the snapshot. `rules_changed` tells that
// the scratch index the last snapshot left no longer gives git's answer.
std::optional<std::string> answer_from_watch(KnownCheckout& known, git_repository* repository,
                                             const fs::path& index, bool& rules_changed) {
  WorkingTreeWatch& watch = *known.watch;
  const bool any = watch.changed();
  rules_changed = watch.take_rules_changed();
  std::vector<std::string> stated = watch.take_stat_changed_files();
  if (!any && stated.empty()) return known.tree;
  if (rules_changed) return std::nullopt;
  auto files = watch.take_named_files();
  if (!files) return std::nullopt;
  files->insert(files->end(), stated.begin(), stated.end());
  std::sort(files->begin(), files->end());
  files->erase(std::unique(files->begin(), files->end()), files->end());
  return tree_with_files(repository, known.top, index, *known.tree, *files);
}

std::optional<std::string> take_snapshot(const fs::path& dir, const fs::path& canonical) {
  const auto known = known_checkout(canonical.native());
  const auto index_path = repository_index_path(dir.string());
  const FileStamp repository_index = index_path ? stamp_of(index_path->first, true) : FileStamp{};
  const library::Repository repository = open_repository(canonical);
  std::optional<RuleInputs> inputs;
  if (repository && !git_repository_is_bare(repository.get()))
    inputs = rule_inputs(git_repository_workdir(repository.get()),
                         git_repository_commondir(repository.get()));
  // The same user's index and rules, and the scratch index as the last
  // snapshot left it (also so that one replaced by a link stops the
  // snapshot as it always does).
  const bool same_inputs = inputs && known->inputs == inputs &&
                           known->repository_index == repository_index && index_path;
  bool rules_changed = false;
  // The in-process reading stands on the library's view of the settings,
  // which a sandboxed checkout's git does not share.
  if (same_inputs && known->tree && known->watch && known->watch->trusted() &&
      known->scratch_index && stamp_of(known->scratch_path) == *known->scratch_index &&
      !is_inside_folder(canonical, sandboxes_folder()) &&
      tree_exists(repository.get(), *known->tree)) {
    if (auto tree = answer_from_watch(*known, repository.get(), index_path->first, rules_changed)) {
      known->tree = tree;
      return tree;
    }
  }
  known->tree.reset();
  const bool rules_steady = !rules_changed && watch_held_steady(*known);
  // Watched before the tree is read, so a change made while it is read is
  // reported to the next snapshot.
  watch_working_tree(dir, *known);
  auto scratch = lock_scratch_index(dir);
  if (!scratch) return std::nullopt;
  if (!text::is_valid_utf8(scratch->index.native())) return std::nullopt;
  // The scratch index the last snapshot left gives git's answer while the
  // rules it was made by hold and no line ending conversion asks the
  // index what it held (the scratch index holds the last snapshot's
  // blobs, not the user's).
  const auto settings = repository ? read_settings(repository.get()) : std::nullopt;
  const bool kept = same_inputs && rules_steady && known->scratch_index &&
                    *known->scratch_index == stamp_of(scratch->index) && settings &&
                    !settings->auto_line_endings && !inputs->attributes && known->watch &&
                    !known->watch->attributes_seen();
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
  known->inputs = inputs;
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
