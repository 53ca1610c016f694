// A command's own copy of a repository's index, so that the user's index is
// written once per command: git works on the copy, and the result is put in
// place by one rename while the command holds the index's own "index.lock",
// so a kill at any moment leaves the old index or the new one. The copies
// live in a folder of their own inside the git folder, held with an advisory
// lock for as long as the command runs; a folder that nobody holds was left
// by a process that ended, and the next command of that repository removes
// it.
//
// Threads: one owner per folder; the calls block on the file system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/result.h"
#include "base/unique_fd.h"

namespace quorvel::git {

inline constexpr std::string_view kPrivateIndexPrefix = "quorvel-commit-index-";
inline constexpr std::string_view kIndexChangedMeanwhile =
    "Another program changed the Git index while the files were being staged. Try again.";

// A file as stat(2) saw it: two equal stamps mean it was not rewritten.
struct IndexStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_sec = 0, modified_nsec = 0;
  std::int64_t changed_sec = 0, changed_nsec = 0;
  bool operator==(const IndexStamp&) const = default;
};
IndexStamp stamp_index(const std::filesystem::path& file);

// Copies an index file (replacing whatever stands at `to`) with the
// original's modification time: git takes an entry written in the same
// moment as its index for one to look at again, and a copy stamped later
// would hide a same-size change made then.
std::error_code copy_index_file(const std::filesystem::path& from, const std::filesystem::path& to);

// A held folder "quorvel-commit-index-XXXXXX" in the git folder, removed
// with everything in it when dropped.
class PrivateIndexFolder {
 public:
  static Result<PrivateIndexFolder> create(const std::filesystem::path& git_folder);
  PrivateIndexFolder(PrivateIndexFolder&& other) noexcept;
  PrivateIndexFolder& operator=(PrivateIndexFolder&&) = delete;
  ~PrivateIndexFolder();

  std::filesystem::path file(std::string_view name) const { return folder_ / name; }

 private:
  PrivateIndexFolder(std::filesystem::path folder, UniqueFd held)
      : folder_(std::move(folder)), held_(std::move(held)) {}
  std::filesystem::path folder_;
  UniqueFd held_;
};

// Removes what processes that ended left in `git_folder`: the folders above
// that nobody holds, and the plain copies (with their locks) that earlier
// versions kept there.
void remove_left_private_indexes(const std::filesystem::path& git_folder);

// Copies `index` to `copy` (no copy when there is no index: git reads a
// missing one as empty); the index's stamp from before the copy.
Result<IndexStamp> copy_index(const std::filesystem::path& index,
                              const std::filesystem::path& copy);

// Takes `index`'s "index.lock" (waiting a moment for another holder) and,
// when the index is still as `before` saw it, renames `copy` over it: true.
// False, with nothing changed, when the index was written meanwhile; an
// error when the lock stays taken or the rename fails.
Result<bool> put_index_in_place(const std::filesystem::path& copy,
                                const std::filesystem::path& index, const IndexStamp& before);

}  // namespace quorvel::git
