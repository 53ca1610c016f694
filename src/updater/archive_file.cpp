/*
 * Keeps update archives on disk under an owner and maps them for reading. A spool file is created,
 * locked and then either renamed into place or deleted with its `ArchiveFile`. The lock and the
 * name pattern are what the stale-file sweep relies on to tell abandoned downloads from running
 * ones. An empty path marks an `ArchiveFile` that owns nothing, and a null pointer a mapping with
 * nothing to unmap.
 */
#include "updater/archive_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "base/unique_fd.h"

namespace quorvel::updater {

namespace fs = std::filesystem;

namespace {
// Shared by `create_in` and the sweep; files made under another prefix would not be swept.
constexpr std::string_view kSpoolPrefix = "download-";
}  // namespace

Result<ArchiveFile> ArchiveFile::create_in(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  // mkostemp overwrites the six X characters in this buffer, so `name` holds the real file name
  // afterwards.
  std::string name = (folder / (std::string(kSpoolPrefix) + "XXXXXX")).string();
  // mkstemp makes the file 0600 and opens it; the download opens it again,
  // while this descriptor keeps the file's lock.
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return fail(Error::from_errno(errno));
  // The lock belongs to this open descriptor, so opening the file again elsewhere does not disturb
  // it, and the kernel drops it when the process dies.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(Error::from_errno(errno));
  return ArchiveFile(fs::path(name), std::move(fd));
}

// A moved-from path has no specified content, so it is exchanged for an empty one; otherwise two
// objects could remove the same file.
ArchiveFile::ArchiveFile(ArchiveFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), held_(std::move(other.held_)) {}

ArchiveFile& ArchiveFile::operator=(ArchiveFile&& other) noexcept {
  if (this != &other) {
    remove_file();
    path_ = std::exchange(other.path_, {});
    held_ = std::move(other.held_);
  }
  return *this;
}

// The body runs before the members are destroyed, so the file is gone before its lock is released.
ArchiveFile::~ArchiveFile() { remove_file(); }

void ArchiveFile::remove_file() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
  path_.clear();
}

std::size_t remove_stale_spool_files(const fs::path& folder,
                                     std::chrono::system_clock::time_point now) {
  // A file made a moment ago may not hold its lock yet.
  constexpr auto kQuiet = std::chrono::minutes(1);
  std::size_t removed = 0;
  std::error_code ec;
  // A missing folder sets `ec` at once, the loop body never runs and the count stays 0.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The prefix has 9 characters, so only names of 15 pass, such as `download-aB3xYz`.
    if (!name.starts_with(kSpoolPrefix) || name.size() != kSpoolPrefix.size() + 6) continue;
    // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps a named pipe from stalling the
    // sweep; the test below then admits regular files only.
    UniqueFd fd(
        ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // A file written 20 seconds before `now` is kept, and so is one dated in the future, whose age
    // is negative.
    if (now - written < kQuiet) continue;
    // A live download holds the lock; the one who takes it is the only one.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<void> ArchiveFile::keep_as(const fs::path& target) {
  std::error_code ec;
  // On failure `path_` stays set and the destructor still removes the file; on success it is
  // cleared so that the renamed file survives.
  fs::rename(path_, target, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  path_.clear();
  return ok();
}

Result<MappedFile> MappedFile::open(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(Error::from_errno(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(Error::from_errno(errno));
  auto size = static_cast<std::size_t>(info.st_size);
  // mmap refuses a length of zero, so an empty file is represented without a mapping.
  if (size == 0) return MappedFile(nullptr, 0);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data == MAP_FAILED) return fail(Error::from_errno(errno));
  // The descriptor closes on return, but the mapping stays valid until it is unmapped.
  return MappedFile(data, size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    this->~MappedFile();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

}  // namespace quorvel::updater
