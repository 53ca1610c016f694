// Whether a working tree may have changed since it was last looked at:
// inotify watches on each of its folders (its own git folder left out),
// read without blocking when asked, so that nothing runs between questions.
// Any event at all counts as a change, ignored files included; it only ever
// answers "unchanged" when no folder of the tree reported anything. A tree
// that holds another repository (a submodule keeps its state elsewhere), or
// more folders than it watches, is not watched at all.
//
// A write through another hard link to a file reports nothing here, so
// the files of the tree with more than one link are stat(2)ed again at
// each question instead; a file that gets a second link while watched
// makes the watch untrusted, so that a new one finds all its names.
//
// Threads: one at a time (the owner serialises the calls).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

struct inotify_event;
struct stat;

namespace quorvel::git {

inline constexpr std::size_t kMostWatchedFolders = 20'000;
// Past about this many files the snapshot's reading of each one costs more
// than git's own look at the whole tree.
inline constexpr std::size_t kMostNamedFiles = 2'000;
inline constexpr std::size_t kMostLinkedFiles = 10'000;

class WorkingTreeWatch {
 public:
  // Watches every folder under `root`; null when the tree cannot be watched.
  static std::unique_ptr<WorkingTreeWatch> start(const std::filesystem::path& root);

  // Reads the events waiting; true when any came since the last call (or
  // since the start). New folders are watched as they are reported.
  bool changed();
  // The files the events read since the last call named, as paths
  // relative to the root, each once; none when an event named more than a
  // file (a folder made, moved or removed, a lost or untrusted event) or
  // more than `kMostNamedFiles` files came, so that only a full look at the
  // tree can tell what changed. The record starts again either way.
  std::optional<std::vector<std::string>> take_named_files();
  // The files with more than one link whose stat(2) changed since the
  // last call, as paths relative to the root.
  std::vector<std::string> take_changed_linked_files();
  // Whether an event or a new folder named a ".gitignore",
  // ".gitattributes" or ".gitmodules" since the last call.
  bool take_rules_changed();
  // Whether a ".gitattributes" was ever seen in the tree by this watch.
  bool attributes_seen() const { return attributes_seen_; }

  // False once an event could not be followed (the queue overflowed, a
  // folder moved, a new folder could not be watched): every later answer
  // is "changed", and the owner starts a new watch.
  bool trusted() const { return trusted_; }

 private:
  WorkingTreeWatch() = default;
  // A file as stat(2) saw it, to tell a write through another link.
  struct LinkedStamp {
    std::uint64_t inode = 0, size = 0;
    std::int64_t modified = 0, changed = 0;
    bool operator==(const LinkedStamp&) const = default;
  };

  static LinkedStamp linked_stamp(const struct stat& info);
  bool watch_tree(const std::filesystem::path& folder);
  bool watch_folder(const std::filesystem::path& folder);
  void note(const inotify_event& event);
  void note_file_name(std::string_view name);
  bool stamp_linked(const std::vector<std::filesystem::path>& files);
  std::string relative(const std::filesystem::path& path) const;

  UniqueFd fd_;
  std::map<int, std::filesystem::path> folders_;  // watch descriptor -> folder
  std::filesystem::path root_path_;
  int root_ = -1;
  bool trusted_ = true;
  std::set<std::string> named_;  // since the last `take_named_files`
  bool beyond_files_ = false;    // something other than files was named
  bool rules_changed_ = false;
  bool attributes_seen_ = false;
  std::map<std::string, LinkedStamp> linked_;  // relative path -> as last seen
};

}  // namespace quorvel::git
