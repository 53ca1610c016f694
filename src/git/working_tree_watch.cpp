#include "git/working_tree_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

// Everything that can change what a snapshot records: contents, modes,
// names; reading a file reports nothing.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// The stat(2) of a large tree is spread over a few threads, as git's own
// look does.
constexpr std::size_t kStatThreads = 8;
constexpr std::size_t kFilesPerStatThread = 2'000;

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
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : top) {
    if (entry.path().filename() == ".git") continue;
    if (!entry.is_symlink(error) && entry.is_directory(error)) {
      if (!watch->watch_tree(entry.path())) return nullptr;
      continue;
    }
    watch->note_file_name(entry.path().filename().native());
    if (entry.is_regular_file(error)) files.push_back(entry.path());
  }
  if (!watch->stamp_linked(files)) return nullptr;
  watch->rules_changed_ = false;
  return watch;
}

bool WorkingTreeWatch::watch_folder(const fs::path& folder) {
  if (folders_.size() >= kMostWatchedFolders) return false;
  const int descriptor = ::inotify_add_watch(fd_.get(), folder.c_str(), kMask);
  if (descriptor < 0) return false;
  folders_[descriptor] = folder;
  return true;
}

// The folder and every folder inside it; false at a repository inside it.
bool WorkingTreeWatch::watch_tree(const fs::path& folder) {
  if (!watch_folder(folder)) return false;
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied,
                                        error);
  if (error) return false;
  std::vector<fs::path> files;
  for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    if (error) return false;
    if (walk->path().filename() == ".git") return false;
    if (walk->is_symlink(error) || !walk->is_directory(error)) {
      note_file_name(walk->path().filename().native());
      if (walk->is_regular_file(error)) files.push_back(walk->path());
      continue;
    }
    if (!watch_folder(walk->path())) return false;
  }
  return !error && stamp_linked(files);
}

void WorkingTreeWatch::note_file_name(std::string_view name) {
  if (!is_rule_file_name(name)) return;
  rules_changed_ = true;
  if (name == ".gitattributes") attributes_seen_ = true;
}

WorkingTreeWatch::LinkedStamp WorkingTreeWatch::linked_stamp(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_ino), static_cast<std::uint64_t>(info.st_size),
          info.st_mtim.tv_sec * 1'000'000'000 + info.st_mtim.tv_nsec,
          info.st_ctim.tv_sec * 1'000'000'000 + info.st_ctim.tv_nsec};
}

std::string WorkingTreeWatch::relative(const fs::path& path) const {
  return path.lexically_relative(root_path_).generic_string();
}

// Records the files among `files` that have more than one link; false
// when there are more than this follows.
bool WorkingTreeWatch::stamp_linked(const std::vector<fs::path>& files) {
  const std::size_t threads =
      std::clamp<std::size_t>(files.size() / kFilesPerStatThread, 1, kStatThreads);
  std::vector<std::vector<std::pair<std::size_t, LinkedStamp>>> found(threads);
  const auto look = [&](std::size_t part) {
    for (std::size_t i = part; i < files.size(); i += threads) {
      struct stat info {};
      if (::lstat(files[i].c_str(), &info) != 0 || info.st_nlink < 2) continue;
      found[part].emplace_back(i, linked_stamp(info));
    }
  };
  {
    std::vector<std::jthread> workers;
    for (std::size_t part = 1; part < threads; ++part) workers.emplace_back(look, part);
    look(0);
  }
  for (const auto& part : found) {
    for (const auto& [i, stamp] : part) linked_[relative(files[i])] = stamp;
  }
  return linked_.size() <= kMostLinkedFiles;
}

void WorkingTreeWatch::note(const inotify_event& event) {
  // The repository's own folder, which git writes as it works.
  if (event.wd == root_ && event.len && std::string_view(event.name) == ".git") return;
  if (event.len) note_file_name(event.name);
  if (beyond_files_) return;
  const auto folder = folders_.find(event.wd);
  if (event.mask & (IN_ISDIR | IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF) ||
      !event.len || folder == folders_.end()) {
    beyond_files_ = true;
    named_.clear();
    return;
  }
  std::string name = relative(folder->second / event.name);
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
  if (!named) return named;
  // A file that got another link since it was last looked at may be
  // written through a name no watch sees.
  for (const std::string& path : *named) {
    struct stat info {};
    if (::lstat((root_path_ / path).c_str(), &info) != 0 || info.st_nlink < 2) {
      linked_.erase(path);
      continue;
    }
    if (!S_ISREG(info.st_mode)) continue;
    const auto known = linked_.find(path);
    if (known == linked_.end()) {
      trusted_ = false;
      return std::nullopt;
    }
    known->second = linked_stamp(info);
  }
  return named;
}

std::vector<std::string> WorkingTreeWatch::take_changed_linked_files() {
  std::vector<std::string> changed;
  for (auto& [path, stamp] : linked_) {
    struct stat info {};
    LinkedStamp now;
    if (::lstat((root_path_ / path).c_str(), &info) == 0) now = linked_stamp(info);
    if (now == stamp) continue;
    stamp = now;
    changed.push_back(path);
  }
  return changed;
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
      if (!watch_tree(parent->second / event->name)) trusted_ = false;
    }
  }
  return any || !trusted_;
}

}  // namespace quorvel::git
