#include "sandbox/land/inside_root.h"

#include "git/runner.h"
#include "sandbox/land/workspace_path.h"
#include "store/delete_session.h"

namespace quorvel::sandbox {

void isolated_git_command(process::Command& command) { git::isolate_git_command(command); }

Result<std::filesystem::path> resolve_inside_root(const std::filesystem::path& root,
                                                  std::string_view relative) {
  QV_TRY_VOID(check_workspace_path(relative));
  // With the path checked, the store's walk sees only plain components.
  return store::resolve_inside_root(root, relative);
}

}  // namespace quorvel::sandbox
