/*
 * Checks a finished file tree against the transfer limits and words the refusals that the
 * collectors share with it. Sizes are counted in decoded bytes, so each file's text is decoded
 * once just to be measured.
 */
#include "sandbox/workspace/transfer_limits.h"

#include <fmt/format.h>

#include "base/hash.h"
#include "sandbox/land/workspace_path.h"

namespace quorvel::sandbox {

std::string too_many_files_text() {
  return fmt::format("workspace exceeds {} files", kMaxTransferFiles);
}

std::string too_many_repositories_text() {
  return fmt::format("workspace exceeds {} repository directories", kMaxTransferRepositories);
}

std::string file_too_large_text(std::string_view path) {
  return fmt::format("{} exceeds the 8 MiB transfer limit", path);
}

std::string total_too_large_at_text(std::string_view path) {
  return fmt::format("workspace exceeds the 64 MiB transfer limit at {}", path);
}

Result<void> validate_transfer_files(const FileTree& tree) {
  if (tree.size() > kMaxTransferFiles) return fail(too_many_files_text());
  std::uint64_t total = 0;
  for (const auto& [path, file] : tree) {
    QV_TRY_VOID(check_workspace_path(path));
    // Refuses an oversized text before the cost of decoding it. The size test below is still
    // needed: 11,184,812 characters hold 8 MiB with one padding sign, but 8 MiB and one byte
    // without padding.
    if (file.data.size() > kMaxTransferFileText) return fail(std::string(kTransferFileTextTooLong));
    auto bytes = hash::base64_decode(file.data);
    if (!bytes) {
      return fail(Error::with_cause(std::string(kInvalidWorkspaceEncoding),
                                    Error::message("the text is not padded standard base64")));
    }
    if (bytes->size() > kMaxTransferFileBytes) return fail(file_too_large_text(path));
    total += bytes->size();
    if (total > kMaxTransferTotalBytes) return fail(std::string(kTransferTotalTooLarge));
    // Walks up the parent folders: for "a/b/c" it looks for a file "a/b", then "a". Stopping at
    // slash 0 keeps `slash - 1` from wrapping round.
    for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      if (tree.contains(path.substr(0, slash)))
        return fail(fmt::format("file/directory collision: {}", path));
    }
  }
  return ok();
}

}  // namespace quorvel::sandbox
