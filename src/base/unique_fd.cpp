#include "base/unique_fd.h"

#include <cerrno>

namespace quorvel {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (written == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok();
}

Result<void> UniqueFd::close() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return fail_errno(errno);
  return ok();
}

}  // namespace quorvel
