/*
 * Resolves a revision to its tree id by running git rev-parse, and builds the full reference name
 * of a session's sandbox branch. The exit code separates a revision that names nothing, which is
 * an empty success, from a real failure.
 */
#include "sandbox/cloud/review_revision.h"

#include <fmt/format.h>

#include "base/text.h"
#include "git/runner.h"
#include "sandbox/cloud/cloud_git.h"
#include "sandbox/land/sandbox_branch.h"

namespace quorvel::sandbox::cloud {

std::string sandbox_branch_reference(std::string_view session_id) {
  return "refs/heads/" + sandbox_branch_name(session_id);
}

Result<std::optional<std::string>> revision_tree(const std::filesystem::path& project,
                                                 std::string_view revision) {
  // The "^{tree}" suffix makes git follow a commit or tag down to its tree, so "main" is asked for
  // as "main^{tree}".
  process::Command command = git::new_git_command(
      project,
      {"rev-parse", "--verify", "--quiet", "--end-of-options", std::string(revision) + "^{tree}"});
  // Tells git to skip work that needs optional locks, so this read does not contend with other git
  // commands in the project.
  command.env("GIT_OPTIONAL_LOCKS", "0");
  const process::Output output = QV_TRY(run_git_bounded(std::move(command)));
  if (output.timed_out) return fail(fmt::format("{}: {}", kCouldNotReadSnapshot, kGitDidNotFinish));
  if (output.status.code == 0) {
    if (!text::is_valid_utf8(output.standard_output)) {
      return fail(
          fmt::format("{}: git printed a tree id that is not UTF-8", kCouldNotReadSnapshot));
    }
    // git ends the id with a line break, which must go before the id is compared or joined with
    // another.
    return std::optional<std::string>(std::string(text::trim(output.standard_output)));
  }
  // With --verify and --quiet, 1 is git's answer for a revision naming nothing.
  if (output.status.code == 1) return std::optional<std::string>();
  return fail(fmt::format("{}: {}", kCouldNotReadSnapshot, git_error_text(output)));
}

}  // namespace quorvel::sandbox::cloud
