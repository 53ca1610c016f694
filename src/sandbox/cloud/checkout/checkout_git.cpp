/*
 * Runs git for an apply and turns exit codes and output into results. Queries that answer with one
 * id or name go through the trimming text runner, while patches use the raw one, because their
 * bytes must stay exact. The plan checks read the checkout afresh and compare it with what
 * ApplyPlan recorded.
 */
#include "sandbox/cloud/checkout/checkout_git.h"

#include <fmt/format.h>

#include "base/text.h"
#include "git/runner.h"

namespace quorvel::sandbox::cloud {
namespace {

Error with_context(std::string_view sentence, Error cause) {
  return Error::with_cause(std::string(sentence), std::move(cause));
}

}  // namespace

Result<std::string> run_checkout_git(const std::filesystem::path& dir, const GitArgs& args,
                                     const std::optional<std::filesystem::path>& index_file,
                                     std::optional<std::string> input) {
  process::Command command = git::new_git_command(dir, args);
  command.env("GIT_OPTIONAL_LOCKS", "0").env("GIT_LITERAL_PATHSPECS", "1");
  // Without an index file git uses the checkout's own index, which is what stage relies on.
  if (index_file) command.env("GIT_INDEX_FILE", index_file->string());
  process::Output output = QV_TRY(run_git_isolated(std::move(command), std::move(input)));
  if (!output.status.success()) return fail(git_error_text(output));
  return std::move(output.standard_output);
}

Result<std::string> run_checkout_git_text(const std::filesystem::path& dir, const GitArgs& args,
                                          const std::optional<std::filesystem::path>& index_file) {
  const std::string output = QV_TRY(run_checkout_git(dir, args, index_file));
  if (!text::is_valid_utf8(output)) {
    return fail(fmt::format("git {} printed text that is not UTF-8", args.empty() ? "" : args[0]));
  }
  // Git ends an id with a newline; trimming it lets callers compare ids with plain string
  // equality.
  return std::string(text::trim(output));
}

Result<std::string> checkout_head_commit(const std::filesystem::path& dir) {
  auto commit = run_checkout_git_text(dir, {"rev-parse", "--verify", "HEAD"});
  if (!commit) return fail(with_context(kNeedsFirstCommit, commit.error()));
  return commit;
}

// Fails on a detached HEAD, which names a commit and no branch.
Result<std::string> checkout_branch_ref(const std::filesystem::path& dir) {
  auto ref = run_checkout_git_text(dir, {"symbolic-ref", "--quiet", "HEAD"});
  if (!ref) return fail(with_context(kCheckOutABranch, ref.error()));
  return ref;
}

Result<std::string> require_revision_tree(const std::filesystem::path& dir,
                                          std::string_view revision) {
  // The suffix peels a commit to its tree and leaves a tree as it is, so callers can pass either.
  return run_checkout_git_text(
      dir, {"rev-parse", "--verify", "--end-of-options", std::string(revision) + "^{tree}"});
}

Result<std::string> binary_tree_diff(const std::filesystem::path& dir, std::string_view first,
                                     std::string_view second) {
  // The fixed prefixes override the user's diff settings; "git apply" strips one leading path part
  // by default, and a patch without prefixes would lose a real directory.
  return run_checkout_git(
      dir, {"diff", "--binary", "--full-index", "--no-renames", "--no-ext-diff", "--no-textconv",
            "--src-prefix=a/", "--dst-prefix=b/", std::string(first), std::string(second), "--"});
}

// Exit codes 0 and 1 are both answers here, equal and different, so the usual runner, which fails
// on any nonzero code, does not fit. A timeout or another code is an error, never "different".
Result<bool> index_matches_tree(const std::filesystem::path& dir, std::string_view tree) {
  process::Command command = git::new_git_command(
      dir, {"diff", "--cached", "--quiet", "--no-ext-diff", std::string(tree), "--"});
  command.env("GIT_OPTIONAL_LOCKS", "0");
  const process::Output output = QV_TRY(run_git_bounded(std::move(command)));
  if (!output.timed_out && output.status.code == 0) return true;
  if (!output.timed_out && output.status.code == 1) return false;
  const std::string detail =
      output.timed_out ? std::string(kGitDidNotFinish) : git_error_text(output);
  return fail(fmt::format("{}: {}", kCouldNotReadStaged, detail));
}

Result<bool> index_holds_target(const ApplyPlan& plan) {
  return index_matches_tree(plan.toplevel, plan.target_tree);
}

Result<void> ensure_checkout_unchanged(const ApplyPlan& plan) {
  if (QV_TRY(checkout_head_commit(plan.toplevel)) != plan.head_commit) {
    return fail(std::string(kBranchChanged));
  }
  // Two branches can name the same commit, so a switch between them shows up only in the ref.
  if (QV_TRY(checkout_branch_ref(plan.toplevel)) != plan.branch_ref) {
    return fail(std::string(kBranchChanged));
  }
  return ok();
}

}  // namespace quorvel::sandbox::cloud
