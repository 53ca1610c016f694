// Writing a batch of objects into a repository as one pack of whole
// objects (no deltas) with its index, as "git fast-import" and git's bulk
// check-in do: one pair of files instead of a file per object, and no
// delta search, so that a batch costs about its compression alone. The
// index is written beside the pack from what writing it placed, rather
// than by reading the pack back.
//
// Threads: any thread; the repository and database handles are used by
// one thread at a time.
#pragma once

#include <git2.h>

#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace quorvel::git {

// An object's type and bytes, which stay valid until the next call; false
// when it cannot be read.
using ObjectReader =
    std::function<bool(const git_oid& id, git_object_t& type, std::string_view& bytes)>;

// The plain SHA-1 of the parts one after another, as git names its objects
// and checks its packs (without the library's collision detection, which
// costs three times as much); false when the digest fails.
bool sha1_of(std::initializer_list<std::string_view> parts, unsigned char (&digest)[20]);

// The objects, read from `odb`, written as one pack into the repository's
// pack folder; false when any could not be read or written.
bool write_object_pack(git_repository* repository, git_odb* odb, std::vector<git_oid> objects);
// The same with the objects read by `read`.
bool write_object_pack(git_repository* repository, std::vector<git_oid> objects,
                       const ObjectReader& read);

}  // namespace quorvel::git
