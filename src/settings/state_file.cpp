#include "settings/state_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace quorvel::settings {

Result<std::optional<std::string>> read_state_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail_errno(errno);
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error_number = errno;
      ::close(fd);
      return fail_errno(error_number);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!text::is_valid_utf8(content)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>{std::move(content)};
}

bool is_blank(const std::string& text) { return text::trim(text).empty(); }

Error unreadable_file_refusal(const std::filesystem::path& path, const Error& read_error) {
  return Error::message(fmt::format(
      "{} was left as it is, because it could not be read ({}). Fix or move the file, then try "
      "again.",
      path.string(), read_error.chain()));
}

}  // namespace quorvel::settings
