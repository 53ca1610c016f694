/*
 * Reads files whole or up to a byte limit, and writes them, with plain system calls; a failed
 * open, read or fsync becomes an error built from errno. The path-based readers open a descriptor,
 * hand it to an owner and share the one loop in `read_up_to`.
 */
#include "git/merge/file_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process/unique_fd.h"

namespace quorvel::git {
namespace {

Result<process::UniqueFd> open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  return process::UniqueFd(fd);
}

}  // namespace

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing path counts as absent; a refused permission, say, is still an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail_errno(errno);
  }
  process::UniqueFd owned(fd);
  return QV_TRY(read_up_to(owned.get(), static_cast<std::size_t>(-1)));
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  auto fd = QV_TRY(open_for_reading(path));
  return read_up_to(fd.get(), static_cast<std::size_t>(-1));
}

Result<std::string> read_up_to(int fd, std::size_t limit) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < limit) {
    // The loop condition keeps `want` above zero, so a read of 0 bytes means end of file. With a
    // limit of 1,048,577, full reads take sixteen buffers and then 1 byte.
    const std::size_t want = std::min(sizeof buffer, limit - bytes.size());
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail_errno(errno);
  process::UniqueFd owned(fd);
  return write_all(owned.get(), bytes);
}

Result<void> flush_to_disk(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  return {};
}

}  // namespace quorvel::git
