/*
 * Creates a folder and its parents, naming the path in any failure.
 */
#include "harness/private_folder.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "base/atomic_file.h"

namespace quorvel::harness {

Result<void> create_private_folder(const std::filesystem::path& folder) {
  auto created = create_private_dirs(folder);
  std::error_code error;
  // An existing file at the path becomes ENOTDIR, and so does a failed check, which also reads as
  // false.
  if (created && !std::filesystem::is_directory(folder, error)) created = fail_errno(ENOTDIR);
  if (!created) {
    return fail(
        Error::with_cause(fmt::format("couldn't create {}", folder.string()), created.error()));
  }
  return ok();
}

}  // namespace quorvel::harness
