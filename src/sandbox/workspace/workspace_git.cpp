/*
 * Gives workspace code two ways into a repository: a bounded child process whose output is
 * returned as raw bytes, and an in-process libgit2 lookup that reduces every failure to an empty
 * optional.
 */
#include "sandbox/workspace/workspace_git.h"

#include <fmt/format.h>

#include "base/text.h"
#include "platform/process/run.h"
#include "sandbox/land/inside_root.h"
#include "sandbox/land/libgit2.h"

namespace quorvel::sandbox {

Result<std::string> run_workspace_git(const std::filesystem::path& dir,
                                      const std::vector<std::string>& args) {
  process::Command command{std::string(kWorkspaceGitProgram)};
  isolated_git_command(command);
  command.args(args).current_dir(dir).standard_input(process::Stdio::null);
  process::RunOptions options;
  options.standard_output_limit = kWorkspaceGitOutputLimit;
  options.standard_error_limit = kWorkspaceGitErrorLimit;
  auto output = QV_TRY(process::run(std::move(command), options));
  if (!output.status.success()) {
    // Git's messages can quote file names in any encoding, so the bytes are made valid UTF-8
    // first.
    return fail(
        fmt::format("workspace Git failed: {}", text::to_valid_utf8(output.standard_error)));
  }
  // A cut listing would pass for a complete one and silently lose files, so it is refused whole.
  if (output.standard_output_truncated) {
    return fail(fmt::format("workspace Git output exceeds {} bytes", kWorkspaceGitOutputLimit));
  }
  // A member of a local is not moved implicitly; without the move up to 32 MiB would be copied.
  return std::move(output.standard_output);
}

std::optional<std::string> head_commit_id(const std::filesystem::path& repository) {
  auto opened = open_repository_exactly(repository);
  if (!opened) return std::nullopt;
  git_reference* raw = nullptr;
  // Also negative for a fresh repository, whose branch has no commit yet.
  if (git_repository_head(&raw, opened->get()) < 0) return std::nullopt;
  Reference head(raw);
  // Points into `head`, so the id is turned into text before `head` goes out of scope.
  const git_oid* target = git_reference_target(head.get());
  if (target == nullptr) return std::nullopt;
  return hex(*target);
}

}  // namespace quorvel::sandbox
