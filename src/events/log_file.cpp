/*
 * Writes a whole buffer to a descriptor, carrying on after interrupted or short writes.
 */
#include "events/log_file.h"

#include <cerrno>

namespace quorvel::events::detail {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    // Without this, a write that takes nothing would loop forever.
    if (written == 0) return fail("write zero");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok();
}

}  // namespace quorvel::events::detail
