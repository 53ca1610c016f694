#include "sandbox/store/atomic_write.h"

#include "base/atomic_file.h"

namespace quorvel::sandbox {

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  if (!path.has_relative_path()) return fail(std::string(kMissingParent));
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) QV_TRY_VOID(create_private_dirs(parent));
  return write_file_atomic(path, bytes);
}

}  // namespace quorvel::sandbox
