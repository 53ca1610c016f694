// The in-process git library (libgit2) as the application uses it: its one
// initialisation, owning handles that free what the library allocated, its
// last error as an `Error`, and a repository opened at exactly a folder.
//
// Threads: `init_library` may be called from any thread, any number of
// times; the other helpers call it where they open a repository. One handle
// is used by one thread at a time.
#pragma once

#include <git2.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::git::library {

// Initialises the library once per process; later calls do nothing.
void init_library();

template <typename T, void (*Free)(T*)>
struct LibraryFree {
  void operator()(T* object) const { Free(object); }
};
template <typename T, void (*Free)(T*)>
using LibraryHandle = std::unique_ptr<T, LibraryFree<T, Free>>;

using Repository = LibraryHandle<git_repository, git_repository_free>;
using Reference = LibraryHandle<git_reference, git_reference_free>;
using Object = LibraryHandle<git_object, git_object_free>;
using Commit = LibraryHandle<git_commit, git_commit_free>;
using Tree = LibraryHandle<git_tree, git_tree_free>;
using Index = LibraryHandle<git_index, git_index_free>;
using Diff = LibraryHandle<git_diff, git_diff_free>;
using Blob = LibraryHandle<git_blob, git_blob_free>;
using Signature = LibraryHandle<git_signature, git_signature_free>;
using StatusList = LibraryHandle<git_status_list, git_status_list_free>;
using Worktree = LibraryHandle<git_worktree, git_worktree_free>;

// The library's last error on this thread ("libgit2 failed" when it kept none).
Error library_error();

// Fails with `library_error()` when a library call answered below zero.
Result<void> check(int code);

// The repository whose working folder (or git folder) is `folder` itself;
// no search upward.
Result<Repository> open_repository_exactly(const std::filesystem::path& folder);

// The commit `name` leads to, after peeling; nothing when there is no such
// reference or it leads to no commit.
Commit commit_of_reference(git_repository* repository, const std::string& name);

Result<Commit> lookup_commit(git_repository* repository, const git_oid& id);

// A commit of `tree` with at most one parent; no reference moves.
Result<git_oid> create_commit(git_repository* repository, const git_signature* author,
                              const git_signature* committer, const std::string& message,
                              const git_oid& tree, const git_commit* parent);

// Creates or overwrites the reference `name` to name `target`.
Result<void> point_reference(git_repository* repository, const std::string& name,
                             const git_oid& target, std::string_view reflog_message);

// 40 lower-case hexadecimal digits.
std::string hex(const git_oid& id);

}  // namespace quorvel::git::library
