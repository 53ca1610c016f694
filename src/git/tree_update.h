// A tree with some of its files set or removed, written folder by folder:
// only the folders on a changed path are read and written again, as with
// the library's own update, but without its checks that each named object
// is stored, which cost a read of each (the caller wrote or found them).
// Folders a removal empties are left out, as git leaves them out.
//
// Threads: any thread; the repository is used by one thread at a time.
#pragma once

#include <git2.h>

#include <functional>
#include <optional>
#include <span>
#include <string>

namespace quorvel::git {

// The file at `path` (folders split by "/") set to a blob, or removed.
struct TreeChange {
  std::string path;
  bool remove = false;
  git_oid id{};
  git_filemode_t mode = GIT_FILEMODE_BLOB;
};

// Stores a tree whose serialised entries are `content` under `id`.
using TreeWriter = std::function<bool(const std::string& content, const git_oid& id)>;

// The id of `base` with the changes made; none when a change runs through
// a file of `base` that the changes do not remove, sets a path `base`
// holds a folder at, or a tree cannot be read or written.
std::optional<git_oid> updated_tree(git_repository* repository, git_tree* base,
                                    std::span<const TreeChange> changes, const TreeWriter& write);

}  // namespace quorvel::git
