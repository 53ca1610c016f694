#include "git/merge/index_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/ids.h"
#include "base/log.h"
#include "git/merge/file_bytes.h"
#include "platform/process/unique_fd.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "qib_lib::git_workspace";

// Whether the file at `path` holds exactly `bytes`.
bool holds(const fs::path& path, std::string_view bytes) {
  if (path.empty()) return false;
  const auto present = read_file_if_present(path);
  return present && *present && **present == bytes;
}

// Gives up an owned lock file. A copy of bytes kept elsewhere is removed; any
// other is moved aside (never deleted); one that vanished needs nothing, and
// one that cannot be moved stays.
void give_up(const fs::path& lock_path, const fs::path& index_path, const fs::path& kept_copy) {
  const auto bytes = read_file_if_present(lock_path);
  if (bytes && !*bytes) return;
  if (bytes && (holds(index_path, **bytes) || holds(kept_copy, **bytes)) &&
      ::unlink(lock_path.c_str()) == 0) {
    log::debug(kLogTarget, "removed an unchanged copy of the index at {}", lock_path.string());
    return;
  }
  fs::path retired = lock_path;
  retired.replace_filename(std::string(kRetiredIndexPrefix) + uuid_v4());
  if (::rename(lock_path.c_str(), retired.c_str()) == 0) {
    log::debug(kLogTarget, "retained an unpublished merge index at {}", retired.string());
    return;
  }
  const int error = errno;
  if (error == ENOENT) return;
  log::warn(kLogTarget, "could not retire owned Git lock {}; recover it before retrying: {}",
            lock_path.string(), Error::from_errno(error).text());
}

// The "prepared-index" files of the recovery folders under `backups`.
std::vector<fs::path> prepared_indexes(const fs::path& backups) {
  std::vector<fs::path> found;
  if (backups.empty()) return found;
  std::error_code error;
  for (fs::directory_iterator at(backups, error), end; !error && at != end; at.increment(error)) {
    fs::path file = at->path() / "prepared-index";
    if (fs::is_regular_file(fs::symlink_status(file, error))) found.push_back(std::move(file));
  }
  return found;
}

// Removes the retired copies beside the index that are byte for byte the
// index or a prepared index: what they hold is kept there.
void remove_redundant_retired_copies(const fs::path& index_path, std::string_view index,
                                     const fs::path& backups) {
  const auto prepared = prepared_indexes(backups);
  std::error_code error;
  for (fs::directory_iterator at(index_path.parent_path(), error), end; !error && at != end;
       at.increment(error)) {
    const fs::path& copy = at->path();
    if (!copy.filename().native().starts_with(kRetiredIndexPrefix)) continue;
    std::error_code status_error;
    if (!fs::is_regular_file(fs::symlink_status(copy, status_error))) continue;
    const auto bytes = read_file_if_present(copy);
    if (!bytes || !*bytes) continue;
    const bool redundant = **bytes == index || std::ranges::any_of(prepared, [&](const auto& file) {
      return holds(file, **bytes);
    });
    if (redundant && ::unlink(copy.c_str()) == 0) {
      log::debug(kLogTarget, "removed a retired copy of an index kept elsewhere at {}",
                 copy.string());
    }
  }
}

}  // namespace

IndexLock::IndexLock(const fs::path& index_path)
    : path_(index_lock_path(index_path)), index_path_(index_path) {}

IndexLock::IndexLock(IndexLock&& other) noexcept
    : path_(std::move(other.path_)),
      index_path_(std::move(other.index_path_)),
      kept_copy_(std::move(other.kept_copy_)),
      armed_(std::exchange(other.armed_, false)) {}

IndexLock::~IndexLock() {
  if (armed_) give_up(path_, index_path_, kept_copy_);
}

fs::path index_lock_path(const fs::path& index_path) {
  fs::path lock = index_path;
  lock.replace_extension("lock");
  return lock;
}

Result<IndexLock> take_index_lock(const fs::path& index_path, const fs::path& backups) {
  IndexLock lock(index_path);
  const int fd = ::open(lock.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    lock.armed_ = false;  // not ours: never touch another operation's lock
    return fail(Error::with_cause(std::string(kIndexBusy), Error::from_errno(errno)));
  }
  process::UniqueFd file(fd);
  // From here the file is ours; a failure below retires it on the way out.
  const auto index = QV_TRY(read_whole_file(index_path));
  QV_TRY_VOID(write_all(file.get(), index));
  QV_TRY_VOID(flush_to_disk(file.get()));
  remove_redundant_retired_copies(index_path, index, backups);
  return lock;
}

Result<void> publish_index_lock(IndexLock lock, const fs::path& destination) {
  if (::rename(lock.path_.c_str(), destination.c_str()) != 0) {
    const int error = errno;
    lock.armed_ = true;  // dropped below: retired
    return fail_errno(error);
  }
  lock.armed_ = false;
  return {};
}

}  // namespace quorvel::git
