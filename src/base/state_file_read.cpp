#include "base/state_file_read.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel {
namespace {

class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string size_text(std::uint64_t bytes) {
  if (bytes % (1ull << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

std::unexpected<Error> too_large(const std::filesystem::path& path, std::uint64_t cap) {
  return fail(fmt::format(
      "{} is larger than {}, more than a state file may hold; move it away and try again.",
      path.string(), size_text(cap)));
}

}  // namespace

Result<void> check_state_file_size(const std::filesystem::path& path, std::size_t bytes,
                                   std::uint64_t size_cap) {
  if (static_cast<std::uint64_t>(bytes) <= size_cap) return ok();
  return fail(fmt::format(
      "{} would be larger than {}, more than a state file may hold, so it was left as it is.",
      path.string(), size_text(size_cap)));
}

std::string not_a_regular_file(const std::filesystem::path& path) {
  return fmt::format("{} is not a regular file; move it away and try again.", path.string());
}

Result<std::optional<std::string>> read_state_file_bytes(const std::filesystem::path& path,
                                                         std::uint64_t size_cap) {
  // Non-blocking, so that opening a FIFO returns at once instead of waiting for a writer.
  OpenFile file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail_errno(errno);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail_errno(errno);
  // A folder keeps the operating system's own error, as reading it would give.
  if (S_ISDIR(info.st_mode)) return fail_errno(EISDIR);
  if (!S_ISREG(info.st_mode)) {
    return fail(not_a_regular_file(path));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > size_cap) return too_large(path, size_cap);
  std::string content;
  content.reserve(static_cast<std::size_t>(size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    // A file that grows while it is read is held to the same cap.
    if (content.size() > size_cap) return too_large(path, size_cap);
  }
  return std::optional<std::string>{std::move(content)};
}

}  // namespace quorvel
