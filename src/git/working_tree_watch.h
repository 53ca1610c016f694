// Whether a working tree may have changed since it was last looked at:
// inotify watches on each of its folders (its own git folder left out),
// read without blocking when asked, so that nothing runs between questions.
// Any event at all counts as a change, ignored files included; it only ever
// answers "unchanged" when no folder of the tree reported anything. A tree
// that holds another repository (a submodule keeps its state elsewhere), or
// more folders than it watches, is not watched at all.
//
// A write through another hard link to a file reports nothing here, and
// neither does a link made to it from outside the tree (only a watch on
// the file itself hears of that), so every file and symbolic link of the
// tree is stat(2)ed again at each question, relative to its folder and
// spread over a few threads, once each: the files events named in a folder
// are stat(2)ed beside those it held, and only a folder that is new, or
// had an event of its own, is listed again. A tree of more files than it
// stats is not watched.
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

namespace quorvel::git {

inline constexpr std::size_t kMostWatchedFolders = 20'000;
// Past about this many files the snapshot's reading of each one costs more
// than git's own look at the whole tree.
inline constexpr std::size_t kMostNamedFiles = 2'000;
// Past about this many files the stat pass costs more than it saves.
inline constexpr std::size_t kMostStampedFiles = 500'000;

class WorkingTreeWatch {
 public:
  // Watches every folder under `root`; null when the tree cannot be watched.
  static std::unique_ptr<WorkingTreeWatch> start(const std::filesystem::path& root);

  // Reads the events waiting; true when any came since the last call (or
  // since the start). New folders are watched as they are reported.
  bool changed();
  // The files the events read since the last call named, as paths
  // relative to the root, each once; none when the watch is not trusted or
  // more than `kMostNamedFiles` files came, so that only a full look at the
  // tree can tell what changed. Folders made or removed name nothing here:
  // the stat pass lists their files. The record starts again either way.
  std::optional<std::vector<std::string>> take_named_files();
  // The files and links whose stat(2) changed since the last call, those
  // that came and those that went, as sorted paths relative to the root,
  // each once. With the named files, while `trusted`: every one that
  // changed (a folder removed names each file removed from it).
  std::vector<std::string> take_stat_changed_files();
  // Whether an event, a new folder or the stat pass named a ".gitignore",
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
  // A file or link as stat(2) saw it: any write, through whichever link,
  // and any link made or removed moves its change time.
  struct FileStamp {
    std::uint32_t name = 0;  // offset in the folder's `names`
    std::uint32_t size = 0;  // the low bits
    std::int64_t changed = 0;
  };
  // The files and links of a watched folder, sorted by name.
  struct Folder {
    std::filesystem::path path;
    std::string names;  // each name ends in a NUL
    std::vector<FileStamp> files;
    bool read_again = true;         // listed at the next pass: new, or an event of its own came
    std::vector<std::string> came;  // names of its events since the last pass
  };

  // False when `name` in `folder` is not a file or a link.
  static bool stamp_at(int folder, const char* name, FileStamp& stamp);
  // Stamps the folder's files again, listing it when `read_again`, else
  // those it held and those its events named.
  void read_folder(Folder& folder, std::vector<std::string>* changed) const;
  // Stamps every file again; the paths of those that changed go to
  // `changed`, if any.
  void stat_pass(std::vector<std::string>* changed);
  bool restat_files(Folder& folder, std::size_t first, std::size_t last,
                    std::vector<std::string>& changed) const;
  bool watch_tree(const std::filesystem::path& folder);
  bool watch_folder(const std::filesystem::path& folder);
  void note(const inotify_event& event);
  void note_in_folder(Folder& folder, const inotify_event& event);
  void note_file_name(std::string_view name);
  // The path of `name` in `folder`, relative to the root.
  std::string relative(const std::filesystem::path& folder, std::string_view name) const;

  UniqueFd fd_;
  std::map<int, Folder> folders_;  // by watch descriptor
  std::filesystem::path root_path_;
  int root_ = -1;
  bool trusted_ = true;
  std::set<std::string> named_;  // since the last `take_named_files`
  bool beyond_files_ = false;    // more files were named than are kept
  bool rules_changed_ = false;
  bool attributes_seen_ = false;
  std::size_t stamped_files_ = 0;  // as of the last pass
};

}  // namespace quorvel::git
