/*
 * Sorts out which tree paths are kept back and wraps the libgit2 index calls that turn file
 * contents into trees. An index starts empty or filled from a tree, takes blobs one by one, and
 * becomes a tree object at the end. Every libgit2 failure is passed up as an error, and the index
 * itself lives only in memory.
 */
#include "sandbox/land/tree_paths.h"

#include "base/text.h"
#include "sandbox/land/credential_names.h"

namespace quorvel::sandbox {

bool stays_home(std::string_view path) {
  return !text::is_valid_utf8(path) || names_a_credential(path);
}

// Adding "a/b/c" files the whole path and records "a" and "a/b" as folders; a path without a slash
// adds no folder.
void PathCollisions::add(std::string_view path) {
  files_.emplace(path);
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1))
    folders_.emplace(path.substr(0, slash));
}

// With "a/b" added, "a" collides because it is a folder, and "a/b/c" because its prefix "a/b" is a
// file.
bool PathCollisions::collides(std::string_view path) const {
  if (folders_.contains(path)) return true;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1))
    if (files_.contains(path.substr(0, slash))) return true;
  return false;
}

Result<void> for_each_entry(git_index* index,
                            const std::function<Result<void>(const git_index_entry&)>& visit) {
  const std::size_t count = git_index_entrycount(index);
  for (std::size_t i = 0; i < count; ++i) {
    // The entry belongs to the index, so `visit` must neither keep the pointer nor change this
    // index while the loop runs.
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (entry != nullptr) QV_TRY_VOID(visit(*entry));
  }
  return {};
}

Result<Index> new_index() {
  git_index* raw = nullptr;
  QV_TRY_VOID(check(git_index_new(&raw)));
  return Index(raw);
}

Result<Index> tree_index(git_repository* repository, const git_oid& id) {
  git_tree* raw_tree = nullptr;
  QV_TRY_VOID(check(git_tree_lookup(&raw_tree, repository, &id)));
  Tree tree(raw_tree);
  auto index = QV_TRY(new_index());
  // Entries are copied into the index, so the tree can be freed on return.
  QV_TRY_VOID(check(git_index_read_tree(index.get(), tree.get())));
  return index;
}

Result<Index> commit_index(const git_commit* commit) {
  return tree_index(git_commit_owner(commit), *git_commit_tree_id(commit));
}

git_index_entry bare_entry(const char* path, std::uint32_t mode, const git_oid& id,
                           std::uint64_t size) {
  git_index_entry entry{};
  entry.mode = mode;
  entry.id = id;
  // Only the pointer is stored: the caller's string must outlive the use of the entry. In
  // `add_blob` that holds, as git_index_add copies the path.
  entry.path = path;
  // The index keeps sizes in 32 bits, as git does.
  entry.file_size = static_cast<std::uint32_t>(size);
  return entry;
}

Result<void> add_blob(git_repository* repository, git_index* index, const std::string& path,
                      std::uint32_t mode, std::string_view bytes) {
  git_oid blob{};
  QV_TRY_VOID(check(git_blob_create_from_buffer(&blob, repository, bytes.data(), bytes.size())));
  const git_index_entry entry = bare_entry(path.c_str(), mode, blob, bytes.size());
  return check(git_index_add(index, &entry));
}

Result<git_oid> write_tree(git_repository* repository, git_index* index) {
  git_oid tree{};
  // The repository is named explicitly because an in-memory index is attached to none.
  QV_TRY_VOID(check(git_index_write_tree_to(&tree, index, repository)));
  return tree;
}

}  // namespace quorvel::sandbox
