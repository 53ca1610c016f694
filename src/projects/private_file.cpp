#include "projects/private_file.h"

#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/ids.h"

namespace quorvel::projects {

Result<void> replace_private_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::path temporary = path;
  temporary.replace_extension(uuid_v7() + ".tmp");
  if (auto staged = write_all_and_sync(temporary, content); !staged) {
    // The name is fresh, so whatever stands there is our half-written copy.
    ::unlink(temporary.c_str());
    return staged;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return fail_errno(error);
  }
  return sync_parent_dir(path);
}

}  // namespace quorvel::projects
