// The sandbox's git work names the in-process git library's handles and
// helpers (git/library/libgit2.h) unqualified, as sandbox code.
#pragma once

#include <string_view>

#include "git/library/libgit2.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kLandLogTarget = "qib_lib::sandbox::land";

using git::library::Blob;
using git::library::Commit;
using git::library::Diff;
using git::library::Index;
using git::library::LibraryHandle;
using git::library::Object;
using git::library::Reference;
using git::library::Repository;
using git::library::Signature;
using git::library::StatusList;
using git::library::Tree;
using git::library::Worktree;

using git::library::check;
using git::library::commit_of_reference;
using git::library::create_commit;
using git::library::hex;
using git::library::library_error;
using git::library::lookup_commit;
using git::library::open_repository_exactly;
using git::library::point_reference;

}  // namespace quorvel::sandbox
