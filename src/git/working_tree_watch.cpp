#include "git/working_tree_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/runtime/bounded_pool.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

// Everything that can change what a snapshot records: contents, modes,
// names; reading a file reports nothing.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// The stat(2) of a large tree is spread over the cores, as git's own look
// does, in parts of a folder or of this many files.
std::size_t stat_threads() {
  static const std::size_t threads =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 17) - 1;
  return threads;
}
constexpr std::size_t kFilesPerPart = 1'000;
constexpr std::size_t kFilesForThreads = 4'000;

runtime::BoundedPool& stat_pool() {
  static runtime::BoundedPool pool(runtime::BoundedPoolOptions{stat_threads(), 32, "quorvel-stat"});
  return pool;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool is_rule_file_name(std::string_view name) {
  return name == ".gitignore" || name == ".gitattributes" || name == ".gitmodules";
}

}  // namespace

std::unique_ptr<WorkingTreeWatch> WorkingTreeWatch::start(const fs::path& root) {
  std::unique_ptr<WorkingTreeWatch> watch(new WorkingTreeWatch());
  watch->fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch->fd_.valid()) return nullptr;
  if (!watch->watch_folder(root)) return nullptr;
  watch->root_ = watch->folders_.begin()->first;
  watch->root_path_ = root;
  std::error_code error;
  fs::directory_iterator top(root, fs::directory_options::skip_permission_denied, error);
  if (error) return nullptr;
  for (const fs::directory_entry& entry : top) {
    if (entry.path().filename() == ".git") continue;
    if (!entry.is_symlink(error) && entry.is_directory(error)) {
      if (!watch->watch_tree(entry.path())) return nullptr;
      continue;
    }
    watch->note_file_name(entry.path().filename().native());
  }
  // Every file comes at the first pass, and none of them is news.
  watch->stat_pass(nullptr);
  if (!watch->trusted_) return nullptr;
  watch->rules_changed_ = false;
  return watch;
}

bool WorkingTreeWatch::watch_folder(const fs::path& folder) {
  if (folders_.size() >= kMostWatchedFolders) return false;
  const int descriptor = ::inotify_add_watch(fd_.get(), folder.c_str(), kMask);
  if (descriptor < 0) return false;
  Folder& watched = folders_[descriptor];
  watched = Folder();
  watched.path = folder;
  return true;
}

// The folder and every folder inside it; false at a repository inside it.
bool WorkingTreeWatch::watch_tree(const fs::path& folder) {
  if (!watch_folder(folder)) return false;
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied,
                                        error);
  if (error) return false;
  for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    if (error) return false;
    if (walk->path().filename() == ".git") return false;
    if (walk->is_symlink(error) || !walk->is_directory(error)) {
      note_file_name(walk->path().filename().native());
      continue;
    }
    if (!watch_folder(walk->path())) return false;
  }
  return !error;
}

void WorkingTreeWatch::note_file_name(std::string_view name) {
  if (!is_rule_file_name(name)) return;
  rules_changed_ = true;
  if (name == ".gitattributes") attributes_seen_ = true;
}

bool WorkingTreeWatch::stamp_at(int folder, const char* name, FileStamp& stamp) {
  struct statx info {};
  if (::statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
              STATX_TYPE | STATX_SIZE | STATX_CTIME, &info) != 0 ||
      (!S_ISREG(info.stx_mode) && !S_ISLNK(info.stx_mode)))
    return false;
  stamp.size = static_cast<std::uint32_t>(info.stx_size);
  stamp.changed = info.stx_ctime.tv_sec * 1'000'000'000 + info.stx_ctime.tv_nsec;
  return true;
}

// Every watched folder's path is the root's with names joined to it.
std::string WorkingTreeWatch::relative(const fs::path& folder, std::string_view name) const {
  std::string_view inside = folder.native();
  inside.remove_prefix(std::min(inside.size(), root_path_.native().size()));
  while (!inside.empty() && inside.front() == '/') inside.remove_prefix(1);
  std::string path;
  path.reserve(inside.size() + 1 + name.size());
  if (!inside.empty()) path.append(inside).push_back('/');
  path.append(name);
  return path;
}

// The folder's files and links as they are now; those whose stamp differs
// from the last, those that came and those that went go to `changed`, if
// any. Events name every file made, removed or moved in a folder they
// watch, so only a folder that is new or had an event of its own is listed.
void WorkingTreeWatch::read_folder(Folder& folder, std::vector<std::string>* changed) const {
  std::string names;
  std::vector<FileStamp> files;
  const bool top = folder.path == root_path_;
  const auto add = [&](int dir, std::string_view name) {
    if (name == "." || name == ".." || (top && name == ".git")) return;
    FileStamp stamp;
    stamp.name = static_cast<std::uint32_t>(names.size());
    names.append(name).push_back('\0');
    if (stamp_at(dir, names.data() + stamp.name, stamp)) {
      files.push_back(stamp);
    } else {
      names.resize(stamp.name);
    }
  };
  const auto name_of = [](const std::string& in, const FileStamp& file) {
    return std::string_view(in.data() + file.name);
  };
  if (folder.read_again) {
    const int descriptor = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (std::unique_ptr<DIR, DirCloser> dir(descriptor < 0 ? nullptr : ::fdopendir(descriptor));
        dir) {
      while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_type != DT_REG && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)
          continue;
        add(::dirfd(dir.get()), entry->d_name);
      }
    } else if (descriptor >= 0) {
      ::close(descriptor);
    }
  } else {
    std::vector<std::string_view> wanted;
    wanted.reserve(folder.files.size() + folder.came.size());
    for (const FileStamp& file : folder.files) wanted.push_back(name_of(folder.names, file));
    wanted.insert(wanted.end(), folder.came.begin(), folder.came.end());
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    const UniqueFd dir(::open(folder.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
      for (const std::string_view name : wanted) add(dir.get(), name);
  }
  std::sort(files.begin(), files.end(), [&](const FileStamp& a, const FileStamp& b) {
    return name_of(names, a) < name_of(names, b);
  });
  // Both lists are sorted by name.
  auto old = folder.files.begin();
  auto now = files.begin();
  while (changed && (old != folder.files.end() || now != files.end())) {
    const int order = old == folder.files.end() ? 1
                      : now == files.end()
                          ? -1
                          : name_of(folder.names, *old).compare(name_of(names, *now));
    if (order < 0) {
      changed->push_back(relative(folder.path, name_of(folder.names, *old++)));
    } else if (order > 0) {
      changed->push_back(relative(folder.path, name_of(names, *now++)));
    } else {
      if (old->size != now->size || old->changed != now->changed)
        changed->push_back(relative(folder.path, name_of(names, *now)));
      ++old;
      ++now;
    }
  }
  names.shrink_to_fit();
  files.shrink_to_fit();
  folder.names = std::move(names);
  folder.files = std::move(files);
  folder.read_again = false;
  folder.came.clear();
  folder.came.shrink_to_fit();
}

// Stats the folder's files from `first` to before `last` again; those
// whose stamp differs from the last go to `changed`. False when one of
// them is gone, or is no longer a file or a link.
bool WorkingTreeWatch::restat_files(Folder& folder, std::size_t first, std::size_t last,
                                    std::vector<std::string>& changed) const {
  const UniqueFd dir(::open(folder.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  bool all_there = true;
  for (std::size_t i = first; i < last; ++i) {
    FileStamp& file = folder.files[i];
    const char* name = folder.names.data() + file.name;
    FileStamp now;
    const bool there = dir.valid() && stamp_at(dir.get(), name, now);
    if (there && now.size == file.size && now.changed == file.changed) continue;
    changed.push_back(relative(folder.path, name));
    if (there) {
      file.size = now.size;
      file.changed = now.changed;
    } else {
      all_there = false;
    }
  }
  return all_there;
}

std::vector<std::string> WorkingTreeWatch::take_stat_changed_files() {
  std::vector<std::string> changed;
  stat_pass(&changed);
  return changed;
}

void WorkingTreeWatch::stat_pass(std::vector<std::string>* all_changed) {
  struct Part {
    Folder* folder;
    std::size_t first = 0, last = 0;  // none: the folder is read again
  };
  std::vector<Part> parts;
  std::size_t files = 0;
  for (auto& [descriptor, folder] : folders_) {
    files += folder.files.size();
    if (folder.read_again || !folder.came.empty()) {
      parts.push_back({&folder, 0, 0});
      continue;
    }
    for (std::size_t first = 0; first < folder.files.size(); first += kFilesPerPart)
      parts.push_back({&folder, first, std::min(first + kFilesPerPart, folder.files.size())});
  }
  struct Found {
    std::vector<std::string> changed;
    std::vector<Folder*> read_again;
  };
  std::atomic<std::size_t> next = 0;
  const auto work = [&](Found& found) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < parts.size();) {
      const Part& part = parts[i];
      if (part.first == part.last) {
        read_folder(*part.folder, all_changed ? &found.changed : nullptr);
      } else if (!restat_files(*part.folder, part.first, part.last, found.changed)) {
        found.read_again.push_back(part.folder);
      }
    }
  };
  const std::size_t helpers = files < kFilesForThreads ? 0 : stat_threads();
  std::vector<Found> found(helpers + 1);
  {
    std::vector<runtime::JoinedFuture<void>> running;
    running.reserve(helpers);
    for (std::size_t i = 1; i <= helpers; ++i)
      running.push_back(stat_pool().submit([&work, &part = found[i]] { work(part); }));
    work(found[0]);
    for (auto& helper : running) helper.get();
  }
  for (Found& part : found) {
    for (Folder* folder : part.read_again) folder->read_again = true;
    if (all_changed)
      std::move(part.changed.begin(), part.changed.end(), std::back_inserter(*all_changed));
  }
  stamped_files_ = 0;
  for (auto& [descriptor, folder] : folders_) stamped_files_ += folder.files.size();
  if (stamped_files_ > kMostStampedFiles) trusted_ = false;
  if (!all_changed) return;
  // A rule file written through a link from outside the tree, which no
  // event names.
  for (const std::string_view path : *all_changed) note_file_name(path.substr(path.rfind('/') + 1));
  std::sort(all_changed->begin(), all_changed->end());
}

// What the next pass looks at in the folder: the file an event names
// (a folder made or removed there changes none of its files), else all of
// it listed again.
void WorkingTreeWatch::note_in_folder(Folder& folder, const inotify_event& event) {
  if (folder.read_again) return;
  if (!event.len) {
    folder.read_again = true;
    return;
  }
  if (event.mask & IN_ISDIR) return;
  const std::string_view name = event.name;
  // A file's events mostly come one after another.
  if (!folder.came.empty() && folder.came.back() == name) return;
  if (folder.came.size() >= kMostNamedFiles) {
    folder.read_again = true;
    return;
  }
  folder.came.emplace_back(name);
}

void WorkingTreeWatch::note(const inotify_event& event) {
  // The repository's own folder, which git writes as it works.
  if (event.wd == root_ && event.len && std::string_view(event.name) == ".git") return;
  if (event.len) note_file_name(event.name);
  const auto folder = folders_.find(event.wd);
  if (folder != folders_.end()) note_in_folder(folder->second, event);
  if (beyond_files_) return;
  // A folder made or removed, or one's own event: the stat pass lists the
  // files that came with a folder, and each removed with one was named.
  if (event.mask & IN_ISDIR || !event.len || folder == folders_.end()) return;
  std::string name = relative(folder->second.path, event.name);
  if (named_.size() >= kMostNamedFiles && !named_.contains(name)) {
    beyond_files_ = true;
    named_.clear();
    return;
  }
  named_.insert(std::move(name));
}

std::optional<std::vector<std::string>> WorkingTreeWatch::take_named_files() {
  std::optional<std::vector<std::string>> named;
  if (!beyond_files_ && trusted_) named.emplace(named_.begin(), named_.end());
  named_.clear();
  beyond_files_ = false;
  return named;
}

bool WorkingTreeWatch::take_rules_changed() { return std::exchange(rules_changed_, false); }

bool WorkingTreeWatch::changed() {
  bool any = false;
  alignas(inotify_event) char buffer[64 * 1024];
  while (true) {
    const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    any = true;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) trusted_ = false;
      // The tree's own folder gone: a tree made there later is not watched.
      if (event->wd == root_ && event->mask & (IN_DELETE_SELF | IN_IGNORED)) trusted_ = false;
      if (event->mask & IN_IGNORED) folders_.erase(event->wd);
      // A moved folder's watches keep their old names.
      if (event->mask & IN_MOVE_SELF) trusted_ = false;
      if (event->mask & IN_MOVED_FROM && event->mask & IN_ISDIR) trusted_ = false;
      note(*event);
      if (!(event->mask & IN_ISDIR) || !(event->mask & (IN_CREATE | IN_MOVED_TO)) || !event->len)
        continue;
      // A repository made inside the tree keeps its state where no watch is.
      if (std::string_view(event->name) == ".git") {
        trusted_ = false;
        continue;
      }
      const auto parent = folders_.find(event->wd);
      if (parent == folders_.end()) continue;
      if (!watch_tree(parent->second.path / event->name)) trusted_ = false;
    }
  }
  return any || !trusted_;
}

}  // namespace quorvel::git
