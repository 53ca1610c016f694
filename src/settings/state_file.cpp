#include "settings/state_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/state_file_read.h"
#include "base/text.h"

namespace quorvel::settings {

Result<std::optional<std::string>> read_state_file(const std::filesystem::path& path) {
  auto content = QV_TRY(read_state_file_bytes(path));
  if (content && !text::is_valid_utf8(*content)) return fail("stream did not contain valid UTF-8");
  return content;
}

bool is_blank(const std::string& text) { return text::trim(text).empty(); }

Error unreadable_file_refusal(const std::filesystem::path& path, const Error& read_error) {
  return Error::message(fmt::format(
      "{} was left as it is, because it could not be read ({}). Fix or move the file, then try "
      "again.",
      path.string(), read_error.chain()));
}

}  // namespace quorvel::settings
