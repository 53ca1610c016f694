/*
 * Stages the bytes in a temporary beside the target, then renames it into place. Each step returns
 * early on failure, so the rename is reached only with staged and synced bytes.
 */
#include "sandbox/store/atomic_write.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/ids.h"

namespace quorvel::sandbox {
namespace {

// Folders are made one by one so that a failure is the system's own error.
Result<void> create_dirs(const std::filesystem::path& dir) {
  // Climbing a relative path ends here: "a/b" asks for "a", then for the empty path.
  if (dir.empty()) return ok();
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return ok();
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    QV_TRY_VOID(create_dirs(dir.parent_path()));
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return ok();
  int err = errno;
  // Something took the name after the stat above: a folder made meanwhile is success, anything
  // else becomes ENOTDIR.
  if (err == EEXIST) {
    if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return ok();
    err = ENOTDIR;
  }
  return fail(Error::from_errno(err));
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  if (!path.has_relative_path()) return fail(std::string(kMissingParent));
  const std::filesystem::path parent = path.parent_path();
  QV_TRY_VOID(create_dirs(parent));
  const std::filesystem::path temp = parent / fmt::format("write-{}.tmp", uuid_v4());
  if (auto staged = write_all_and_sync(temp, bytes); !staged) {
    ::unlink(temp.c_str());
    return staged;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // errno is read before unlink, which may overwrite it.
    const Error cause = Error::from_errno(errno);
    ::unlink(temp.c_str());
    return fail(cause);
  }
  // A failure here is returned although `path` already holds the new content.
  return sync_parent_dir(path);
}

}  // namespace quorvel::sandbox
