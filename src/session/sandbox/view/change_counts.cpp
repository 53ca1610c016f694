/*
 * Gets line counts either from the cloud client's branch data or from a libgit2 diff. For the
 * diff, each file map is decoded into blobs and a git tree inside the given repository, the two
 * trees are compared, renames are paired, and the statistics give the result. Every libgit2 object
 * goes into an owning handle as soon as it is created, so an early return on error releases what
 * was built.
 */
#include "session/sandbox/view/change_counts.h"

#include <git2.h>
#include <git2/sys/repository.h>

#include "base/hash.h"
#include "sandbox/land/libgit2.h"
#include "sandbox/store/state_record.h"
#include "sandbox/store/working_state.h"
#include "sandbox/workspace/transfer_limits.h"

namespace quorvel::sandbox {
namespace {

using Config = LibraryHandle<git_config, git_config_free>;
using DiffStats = LibraryHandle<git_diff_stats, git_diff_stats_free>;

// The index lives in memory only and belongs to no repository, which is why the tree is written
// with the variant that names one. The repository's own index and working files are left alone.
Result<Tree> write_tree(git_repository* repository, const FileTree& files) {
  git_index* raw_index = nullptr;
  QV_TRY_VOID(check(git_index_new(&raw_index)));
  Index index(raw_index);
  for (const auto& [path, file] : files) {
    // The limits' check has already refused anything that is not base64.
    auto bytes = hash::base64_decode(file.data);
    if (!bytes) return fail(std::string(kInvalidWorkspaceEncoding));
    git_index_entry entry{};
    QV_TRY_VOID(
        check(git_blob_create_from_buffer(&entry.id, repository, bytes->data(), bytes->size())));
    entry.path = path.c_str();
    entry.mode = file.executable ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
    QV_TRY_VOID(check(git_index_add(index.get(), &entry)));
  }
  git_oid id;
  QV_TRY_VOID(check(git_index_write_tree_to(&id, index.get(), repository)));
  git_tree* tree = nullptr;
  QV_TRY_VOID(check(git_tree_lookup(&tree, repository, &id)));
  return Tree(tree);
}

}  // namespace

// The ordered JSON type keeps "added" before "removed", as listed here.
nlohmann::ordered_json change_counts_json(const ChangeCounts& counts) {
  return {{"added", counts.added}, {"removed", counts.removed}};
}

Result<ChangeCounts> count_tree_changes(const std::filesystem::path& workspace,
                                        const FileTree& baseline, const FileTree& current) {
  if (baseline == current) return ChangeCounts{};
  QV_TRY_VOID(validate_transfer_files(baseline));
  QV_TRY_VOID(validate_transfer_files(current));
  auto repository = QV_TRY(open_repository_exactly(workspace));
  // No setting of the user or the system may change what is counted.
  git_config* raw_config = nullptr;
  QV_TRY_VOID(check(git_config_new(&raw_config)));
  Config config(raw_config);
  // Replaces the configuration of this open repository object, not the file on disk. The
  // repository takes its own reference, so `config` may still release its one.
  QV_TRY_VOID(check(git_repository_set_config(repository.get(), config.get())));
  auto old_tree = QV_TRY(write_tree(repository.get(), baseline));
  auto new_tree = QV_TRY(write_tree(repository.get(), current));
  git_diff* raw_diff = nullptr;
  QV_TRY_VOID(check(
      git_diff_tree_to_tree(&raw_diff, repository.get(), old_tree.get(), new_tree.get(), nullptr)));
  Diff diff(raw_diff);
  git_diff_find_options find = GIT_DIFF_FIND_OPTIONS_INIT;
  // The flag is given explicitly because zero flags would leave renames to the configuration.
  // Pairing must come before the statistics: a 100-line file moved unchanged then counts 0 and 0
  // instead of 100 added and 100 removed.
  find.flags = GIT_DIFF_FIND_RENAMES;
  QV_TRY_VOID(check(git_diff_find_similar(diff.get(), &find)));
  git_diff_stats* raw_stats = nullptr;
  QV_TRY_VOID(check(git_diff_get_stats(&raw_stats, diff.get())));
  DiffStats stats(raw_stats);
  return ChangeCounts{git_diff_stats_insertions(stats.get()),
                      git_diff_stats_deletions(stats.get())};
}

Result<ChangeCounts> sandbox_change_counts(std::string_view session_id,
                                           SandboxCloudServices& cloud) {
  auto state = QV_TRY(load_sandbox_manifest(session_id));
  if (state.backend == SandboxBackend::kCloud) {
    auto branch = QV_TRY(cloud.cloud_sandbox_branch(session_id));
    return ChangeCounts{branch.added, branch.removed};
  }
  auto dir = QV_TRY(sandbox_dir(session_id));
  // Both trees come from the manifest; the workspace directory only supplies the repository, so
  // edits to its files are not counted.
  return count_tree_changes(dir / "workspace", state.baseline, state.current);
}

}  // namespace quorvel::sandbox
