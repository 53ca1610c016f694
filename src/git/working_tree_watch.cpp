#include "git/working_tree_watch.h"

#include <sys/inotify.h>

#include <cerrno>
#include <string_view>
#include <system_error>

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

// Everything that can change what a snapshot records: contents, modes,
// names; reading a file reports nothing.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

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
    if (entry.is_symlink(error) || !entry.is_directory(error)) continue;
    if (!watch->watch_tree(entry.path())) return nullptr;
  }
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
  for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    if (error) return false;
    if (walk->path().filename() == ".git") return false;
    if (walk->is_symlink(error) || !walk->is_directory(error)) continue;
    if (!watch_folder(walk->path())) return false;
  }
  return !error;
}

void WorkingTreeWatch::note(const inotify_event& event) {
  if (beyond_files_) return;
  // The repository's own folder, which git writes as it works.
  if (event.wd == root_ && event.len && std::string_view(event.name) == ".git") return;
  const auto folder = folders_.find(event.wd);
  if (event.mask & (IN_ISDIR | IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF) ||
      !event.len || folder == folders_.end() || named_.size() >= kMostNamedFiles) {
    beyond_files_ = true;
    named_.clear();
    return;
  }
  named_.insert((folder->second / event.name).lexically_relative(root_path_).generic_string());
}

std::optional<std::vector<std::string>> WorkingTreeWatch::take_named_files() {
  std::optional<std::vector<std::string>> named;
  if (!beyond_files_ && trusted_) named.emplace(named_.begin(), named_.end());
  named_.clear();
  beyond_files_ = false;
  return named;
}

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
