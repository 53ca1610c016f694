// Whether a working tree may have changed since it was last looked at:
// inotify watches on each of its folders (its own git folder left out),
// read without blocking when asked, so that nothing runs between questions.
// Any event at all counts as a change, ignored files included; it only ever
// answers "unchanged" when no folder of the tree reported anything. A tree
// that holds another repository (a submodule keeps its state elsewhere), or
// more folders than it watches, is not watched at all.
//
// Threads: one at a time (the owner serialises the calls).
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/unique_fd.h"

struct inotify_event;

namespace quorvel::git {

inline constexpr std::size_t kMostWatchedFolders = 20'000;
inline constexpr std::size_t kMostNamedFiles = 1'000;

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

  // False once an event could not be followed (the queue overflowed, a
  // folder moved, a new folder could not be watched): every later answer
  // is "changed", and the owner starts a new watch.
  bool trusted() const { return trusted_; }

 private:
  WorkingTreeWatch() = default;
  bool watch_tree(const std::filesystem::path& folder);
  bool watch_folder(const std::filesystem::path& folder);
  void note(const inotify_event& event);

  UniqueFd fd_;
  std::map<int, std::filesystem::path> folders_;  // watch descriptor -> folder
  std::filesystem::path root_path_;
  int root_ = -1;
  bool trusted_ = true;
  std::set<std::string> named_;  // since the last `take_named_files`
  bool beyond_files_ = false;    // something other than files was named
};

}  // namespace quorvel::git
