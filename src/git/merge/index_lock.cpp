#include "git/merge/index_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/ids.h"
#include "base/log.h"
#include "git/merge/file_bytes.h"
#include "platform/process/unique_fd.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "qib_lib::git_workspace";

// Gives up an owned lock file: it is moved aside, never deleted; one that
// vanished needs nothing, and one that cannot be moved stays.
void give_up(const fs::path& lock_path) {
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

}  // namespace

IndexLock::IndexLock(const fs::path& index_path) : path_(index_lock_path(index_path)) {}

IndexLock::IndexLock(IndexLock&& other) noexcept
    : path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)) {}

IndexLock::~IndexLock() {
  if (armed_) give_up(path_);
}

fs::path index_lock_path(const fs::path& index_path) {
  fs::path lock = index_path;
  lock.replace_extension("lock");
  return lock;
}

Result<IndexLock> take_index_lock(const fs::path& index_path) {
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
