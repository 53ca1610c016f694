/*
 * Reads a descriptor in pieces of up to 64 KiB until its end and gives up as soon as the next
 * piece would pass the limit; the path form opens the file and hands its descriptor to the other.
 */
#include "sandbox/workspace/bounded_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace quorvel::sandbox {

Result<std::optional<std::string>> read_at_most(const std::filesystem::path& path,
                                                std::uint64_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return fail(Error::from_errno(errno));
  return read_at_most(fd.get(), limit);
}

Result<std::optional<std::string>> read_at_most(int fd, std::uint64_t limit) {
  std::string bytes;
  char buffer[64 * 1024];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (got == 0) break;
    // Tested before appending, so `bytes` never outgrows the limit: with a limit of 10, a 10-byte
    // file is returned and an 11-byte one gives nothing.
    if (bytes.size() + static_cast<std::uint64_t>(got) > limit) return std::optional<std::string>();
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace quorvel::sandbox
