/*
 * Writes one repository's share of a landing as up to two commits, then moves the sandbox branch
 * once. The first commit brings the base up to the files the sandbox started from, and the second
 * holds the sandbox's changes, so a diff between them shows only the sandbox's work. Either is
 * left out when its tree equals its parent's. Contents go through in-memory indexes and tree
 * objects, and the reference moves last, so an error before that leaves the branch where it was.
 */
#include "sandbox/land/sandbox_branch.h"

#include <fmt/format.h>

#include "base/hash.h"
#include "base/log.h"
#include "sandbox/land/credential_names.h"
#include "sandbox/land/libgit2.h"
#include "sandbox/land/start_commit.h"
#include "sandbox/land/tree_paths.h"
#include "sandbox/land/workspace_path.h"

namespace quorvel::sandbox {
namespace {

constexpr std::string_view kBaselineMessage =
    "Sandbox baseline: {}\n\nThe host's files as the sandbox found them.";

// The base commit: the branch's tip, else the given baseline commit, else
// HEAD; lookup errors are no base.
std::optional<Commit> base_commit(git_repository* repository, const std::string& branch,
                                  const std::optional<std::string>& baseline_commit) {
  // An existing tip wins over the other choices, so a repeated landing stacks on the previous one.
  if (Commit tip = commit_of_reference(repository, "refs/heads/" + branch)) return tip;
  if (baseline_commit) {
    git_oid id{};
    // git_oid_fromstrn also accepts shorter text, hence the length test. Text that is no full id
    // falls through to HEAD, but a full id whose commit cannot be found gives no base at all.
    if (baseline_commit->size() == GIT_OID_HEXSZ &&
        git_oid_fromstrn(&id, baseline_commit->data(), baseline_commit->size()) == 0) {
      auto commit = lookup_commit(repository, id);
      if (!commit) return std::nullopt;
      return std::move(*commit);
    }
  }
  if (Commit head = commit_of_reference(repository, "HEAD")) return head;
  return std::nullopt;
}

// Whether a sandbox path may be written into the project; an unsafe path
// fails the whole landing.
Result<bool> crosses(const std::string& path) {
  // Two different outcomes: an unsafe path is an error that stops everything, a credential name is
  // merely false and the file is skipped.
  QV_TRY_VOID(check_workspace_path(path));
  return !names_a_credential(path);
}

Result<void> add_file(git_repository* repository, git_index* index, const std::string& path,
                      const File& file) {
  const auto bytes = hash::base64_decode(file.data);
  if (!bytes) return fail(fmt::format("the sandbox's file {} is not valid base64", path));
  return add_blob(repository, index, path,
                  file.executable ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB, *bytes);
}

}  // namespace

std::string sandbox_changes_message(std::string_view label, const std::vector<std::string>& paths) {
  std::string message = fmt::format("Sandbox changes: {}\n\n", label);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) message += '\n';
    message += "- " + paths[i];
  }
  return message;
}

Result<std::optional<std::string>> write_sandbox_branch(
    const std::filesystem::path& project, std::string_view sandbox_id, std::string_view label,
    const std::vector<std::string>& changed, const std::optional<std::string>& baseline_commit,
    const FileTree& baseline, const FileTree& current) {
  // An empty result, here and for a missing base below, means there is nothing to land on; the
  // caller words the message.
  auto opened = open_repository_exactly(project);
  if (!opened) {
    log::warn(kLandLogTarget, "sandbox branch: {} is not a git repository", project.string());
    return std::nullopt;
  }
  git_repository* repository = opened->get();
  const std::string branch = sandbox_branch_name(sandbox_id);
  auto base = base_commit(repository, branch, baseline_commit);
  if (!base) return std::nullopt;
  auto signature = QV_TRY(commit_signature(repository));

  // Starts from the base commit's tree and lays the baseline files over it, so files in the commit
  // that the baseline lacks stay as they are. Uncommitted edits on the host thus land in the
  // baseline commit, not among the sandbox's changes.
  auto baseline_index = QV_TRY(commit_index(base->get()));
  for (const auto& [path, file] : baseline)
    if (QV_TRY(crosses(path))) QV_TRY_VOID(add_file(repository, baseline_index.get(), path, file));
  const git_oid baseline_tree = QV_TRY(write_tree(repository, baseline_index.get()));
  if (!git_oid_equal(&baseline_tree, git_commit_tree_id(base->get()))) {
    // The new commit replaces base, so the changes below are compared with it and get it as their
    // parent.
    const git_oid made =
        QV_TRY(create_commit(repository, signature.get(), signature.get(),
                             fmt::format(kBaselineMessage, label), baseline_tree, base->get()));
    *base = QV_TRY(lookup_commit(repository, made));
  }

  auto changes_index = QV_TRY(commit_index(base->get()));
  std::vector<std::string> landed;
  for (const auto& path : changed) {
    // Skipped before being listed, so the commit message names only paths that crossed.
    if (!QV_TRY(crosses(path))) continue;
    landed.push_back(path);
    // A changed path with no entry in current was deleted in the sandbox, so it is taken out of
    // the index.
    if (auto file = current.find(path); file != current.end())
      QV_TRY_VOID(add_file(repository, changes_index.get(), path, file->second));
    else
      (void)git_index_remove_bypath(changes_index.get(), path.c_str());
  }
  const git_oid changes_tree = QV_TRY(write_tree(repository, changes_index.get()));
  // With no difference left, for instance when every changed path was a credential, the branch
  // points at the base itself.
  git_oid result = *git_commit_id(base->get());
  if (!git_oid_equal(&changes_tree, git_commit_tree_id(base->get())))
    result =
        QV_TRY(create_commit(repository, signature.get(), signature.get(),
                             sandbox_changes_message(label, landed), changes_tree, base->get()));

  QV_TRY_VOID(
      point_reference(repository, "refs/heads/" + branch, result, kSandboxBranchReflogMessage));
  return branch;
}

}  // namespace quorvel::sandbox
