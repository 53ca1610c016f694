// A tree with some of its files set or removed, written folder by folder:
// only the folders on a changed path are read and written again, as with
// the library's own update, but without its checks that each named object
// is stored, which cost a read of each (the caller wrote or found them).
// Folders a removal empties are left out, as git leaves them out.
//
// Threads: any thread; the repository is used by one thread at a time.
#pragma once

#include <git2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::git {

// One entry of a tree as stored.
struct TreeEntry {
  std::string_view name;  // in the tree's content, or in a change
  std::uint32_t mode = 0;
  git_oid id{};
  bool is_tree() const { return mode == GIT_FILEMODE_TREE; }
  // What the library calls a blob: anything but a folder or a submodule.
  bool is_blob() const { return mode != GIT_FILEMODE_TREE && mode != GIT_FILEMODE_COMMIT; }
};

// The trees of one repository, each read and parsed at most once while
// this lives, straight from the object database's stores. The library
// keeps no tree over 4 KiB (a folder of about a hundred files) in its
// cache and hashes every object it reads again to check it (git itself
// does not), so a walk down many paths of one tree through it would read,
// inflate and hash each folder on the way again for every path.
class TreeCache {
 public:
  explicit TreeCache(git_repository* repository) : repository_(repository) {}
  ~TreeCache();
  TreeCache(const TreeCache&) = delete;
  TreeCache& operator=(const TreeCache&) = delete;

  // The tree's entries in its order, kept until this is dropped; null
  // when it cannot be read.
  const std::vector<TreeEntry>* entries(const git_oid& id);
  // The entry at `path` ("/" between folders) under the tree `top`: null
  // when nothing is there, also where a file stands for one of its
  // folders; `failed` is set when a tree on the way cannot be read.
  const TreeEntry* entry_by_path(const git_oid& top, std::string_view path, bool& failed);

 private:
  struct IdOrder {
    bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_cmp(&a, &b) < 0; }
  };
  struct Tree {
    std::string content;
    std::vector<TreeEntry> entries;
  };
  std::optional<std::string> read(const git_oid& id);

  git_repository* repository_;
  git_odb* odb_ = nullptr;
  std::map<git_oid, Tree, IdOrder> trees_;
};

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
// holds a folder at, or a tree cannot be read or written. The folders are
// read through `trees` when given.
std::optional<git_oid> updated_tree(git_repository* repository, git_tree* base,
                                    std::span<const TreeChange> changes, const TreeWriter& write,
                                    TreeCache* trees = nullptr);

}  // namespace quorvel::git
