// Path and index bookkeeping shared by the start commit, the landing of a
// task's branch and the sandbox branch: which tree paths must stay on this
// machine, whether a path would run into them (a file where a kept folder
// is, or a path below a kept file), and in-memory indexes.
// Plain values and functions; one instance is used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sandbox/land/libgit2.h"

namespace quorvel::sandbox {

// Paths that are not UTF-8 or name a credential never cross.
bool stays_home(std::string_view path);

class PathCollisions {
 public:
  // Adds `path` as a file, and each of its proper folder prefixes as a folder.
  void add(std::string_view path);
  // Whether `path` is one of the folders or lies below one of the files. A
  // path equal to a file does not collide.
  bool collides(std::string_view path) const;

 private:
  std::set<std::string, std::less<>> files_;
  std::set<std::string, std::less<>> folders_;
};

// Calls `visit` for every entry of `index` in index order; stops at the
// first error and answers it.
Result<void> for_each_entry(git_index* index,
                            const std::function<Result<void>(const git_index_entry&)>& visit);

// A new in-memory index, empty or holding `tree`'s entries.
Result<Index> new_index();
Result<Index> tree_index(git_repository* repository, const git_oid& tree);
Result<Index> commit_index(const git_commit* commit);

// An index entry with only the mode, the blob, the path and the size set.
git_index_entry bare_entry(const char* path, std::uint32_t mode, const git_oid& id,
                           std::uint64_t size);

// Stores `bytes` as a blob and adds it at `path` (mode 100644, or 100755
// when executable; 120000 for a link's target).
Result<void> add_blob(git_repository* repository, git_index* index, const std::string& path,
                      std::uint32_t mode, std::string_view bytes);

// Writes `index` as a tree of `repository`.
Result<git_oid> write_tree(git_repository* repository, git_index* index);

}  // namespace quorvel::sandbox
