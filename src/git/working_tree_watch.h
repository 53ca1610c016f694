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
#include <string>

#include "base/unique_fd.h"

namespace quorvel::git {

inline constexpr std::size_t kMostWatchedFolders = 20'000;

class WorkingTreeWatch {
 public:
  // Watches every folder under `root`; null when the tree cannot be watched.
  static std::unique_ptr<WorkingTreeWatch> start(const std::filesystem::path& root);

  // Reads the events waiting; true when any came since the last call (or
  // since the start). New folders are watched as they are reported.
  bool changed();
  // False once an event could not be followed (the queue overflowed, a
  // folder moved, a new folder could not be watched): every later answer
  // is "changed", and the owner starts a new watch.
  bool trusted() const { return trusted_; }

 private:
  WorkingTreeWatch() = default;
  bool watch_tree(const std::filesystem::path& folder);
  bool watch_folder(const std::filesystem::path& folder);

  UniqueFd fd_;
  std::map<int, std::filesystem::path> folders_;  // watch descriptor -> folder
  int root_ = -1;
  bool trusted_ = true;
};

}  // namespace quorvel::git
