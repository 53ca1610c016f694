#include "git/private_index.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "qib_lib::git";

// Another git holds the index's lock for as long as one of its writes takes.
constexpr auto kLockWait = std::chrono::seconds(1);
constexpr auto kLockPoll = std::chrono::milliseconds(10);

IndexStamp stamp_of(const struct stat& info) {
  return {true,
          info.st_dev,
          info.st_ino,
          static_cast<std::int64_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec),
          static_cast<std::int64_t>(info.st_mtim.tv_nsec),
          static_cast<std::int64_t>(info.st_ctim.tv_sec),
          static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
}

// The folder, held: an exclusive advisory lock on it that no other holder
// has. Invalid when it cannot be had; `error` then says why (EWOULDBLOCK:
// someone else holds it).
UniqueFd hold(const fs::path& folder, int& error) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    error = errno;
    return fd;
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    error = errno;
    return UniqueFd();
  }
  return fd;
}

// Whether `path` still names the folder `fd` holds (another process's
// clean-up may have removed it between its making and its holding).
bool still_names(const fs::path& path, int fd) {
  struct stat named {
  }, held{};
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

std::string lock_busy_text(const fs::path& lock) {
  return fmt::format(
      "Unable to create '{}': File exists. Another git process seems to be running in this "
      "repository; make sure it has ended, then try again.",
      lock.string());
}

}  // namespace

IndexStamp stamp_index(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return {};
  return stamp_of(info);
}

Result<PrivateIndexFolder> PrivateIndexFolder::create(const fs::path& git_folder) {
  while (true) {
    std::string pattern = (git_folder / (std::string(kPrivateIndexPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return fail(Error::from_errno(errno).context("could not create the commit index"));
    }
    fs::path folder(pattern);
    int error = 0;
    UniqueFd held = hold(folder, error);
    if (held.valid() && still_names(folder, held.get())) {
      return PrivateIndexFolder(std::move(folder), std::move(held));
    }
    // Taken for a left folder by another process's clean-up: a new one.
    if (held.valid() || error == EWOULDBLOCK || error == ENOENT) continue;
    std::error_code ignored;
    fs::remove(folder, ignored);
    return fail(Error::from_errno(error).context("could not hold the commit index folder"));
  }
}

PrivateIndexFolder::PrivateIndexFolder(PrivateIndexFolder&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), held_(std::move(other.held_)) {}

PrivateIndexFolder::~PrivateIndexFolder() {
  if (folder_.empty()) return;
  std::error_code error;
  fs::remove_all(folder_, error);
}

void remove_left_private_indexes(const fs::path& git_folder) {
  std::error_code error;
  for (fs::directory_iterator at(git_folder, error), end; !error && at != end;
       at.increment(error)) {
    const fs::path& path = at->path();
    if (!path.filename().native().starts_with(kPrivateIndexPrefix)) continue;
    std::error_code status_error;
    const auto status = fs::symlink_status(path, status_error);
    if (status_error) continue;
    std::error_code removed;
    if (fs::is_directory(status)) {
      // Held while it is removed, so no process takes it up meanwhile.
      int hold_error = 0;
      const UniqueFd held = hold(path, hold_error);
      if (!held.valid() || !still_names(path, held.get())) continue;
      fs::remove_all(path, removed);
    } else if (fs::is_regular_file(status)) {
      // An earlier version's copy, or its lock: that version kept its copy
      // as a plain file, and is no longer running.
      fs::remove(path, removed);
    } else {
      continue;
    }
    if (removed) {
      log::warn(kLogTarget, "[git] could not remove {}: {}", path.string(), removed.message());
    } else {
      log::info(kLogTarget, "[git] removed {}, left by a process that ended", path.string());
    }
  }
}

std::error_code copy_index_file(const fs::path& from, const fs::path& to) {
  struct stat info {};
  if (::stat(from.c_str(), &info) != 0) return std::error_code(errno, std::generic_category());
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (error) return error;
  const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, info.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
    return std::error_code(errno, std::generic_category());
  }
  return {};
}

Result<IndexStamp> copy_index(const fs::path& index, const fs::path& copy) {
  const IndexStamp before = stamp_index(index);
  std::error_code error;
  if (!before.exists) {
    fs::remove(copy, error);
  } else {
    error = copy_index_file(index, copy);
  }
  if (error) return fail(Error::message(error.message()).context("could not copy the index"));
  return before;
}

Result<bool> put_index_in_place(const fs::path& copy, const fs::path& index,
                                const IndexStamp& before) {
  fs::path lock_path = index;
  lock_path += ".lock";
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  UniqueFd lock;
  while (true) {
    lock.reset(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (lock.valid()) break;
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EEXIST) return fail(Error::from_errno(error).context("could not lock the index"));
    if (std::chrono::steady_clock::now() >= deadline) return fail(lock_busy_text(lock_path));
    std::this_thread::sleep_for(kLockPoll);
  }
  // From here the lock is ours, and is given back on every way out.
  const bool unchanged = stamp_index(index) == before;
  int renamed = 0;
  if (unchanged && ::rename(copy.c_str(), index.c_str()) != 0) renamed = errno;
  ::unlink(lock_path.c_str());
  if (renamed != 0) {
    return fail(Error::from_errno(renamed).context("could not put the new index in place"));
  }
  return unchanged;
}

}  // namespace quorvel::git
