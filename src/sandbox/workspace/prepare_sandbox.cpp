/*
 * Turns a project into a committed private copy in one pass. The whole file tree is collected in
 * memory and checked, then written out file by file, committed with git and recorded through
 * `checkpoint_sandbox`. The same tree feeds the files on disk and the record, so it is moved away
 * only in the last step. Each step stops the run at its first error and undoes nothing before it,
 * which is why the state file, looked for at the start, has to be written last.
 */
#include "sandbox/workspace/prepare_sandbox.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "base/hash.h"
#include "base/ids.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "sandbox/events/lifecycle_event.h"
#include "sandbox/land/inside_root.h"
#include "sandbox/store/sandbox_locks.h"
#include "sandbox/store/sandbox_summary.h"
#include "sandbox/store/state_record.h"
#include "sandbox/store/working_state.h"
#include "sandbox/workspace/setup_progress.h"
#include "sandbox/workspace/transfer_limits.h"
#include "sandbox/workspace/workspace_files.h"
#include "sandbox/workspace/workspace_git.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;

// The working folder's collector checks its own result, while a commit's tree is checked here, so
// both ways answer a tree that has passed `validate_transfer_files`.
Result<FileTree> collect_tree(const fs::path& project,
                              const std::optional<std::string>& start_from) {
  if (!start_from) return collect_workspace_files(project);
  FileTree tree = QV_TRY(collect_commit_files(project, *start_from));
  QV_TRY_VOID(validate_transfer_files(tree));
  return tree;
}

// The bits of a written file: private by default; where a file already
// stands, its bits with the execute bits following the read bits (or none).
mode_t written_mode(int folder, const std::string& name, bool executable) {
  struct stat existing {};
  if (::fstatat(folder, name.c_str(), &existing, 0) != 0) return executable ? 0700 : 0600;
  const mode_t bits = existing.st_mode & 0777;
  if (!executable) return bits & 0666;
  // Shifting the read bits right by two lands them on the execute bits: 0640 gives 0110 and so
  // 0750, and 0644 becomes 0755.
  return bits | ((bits & 0444) >> 2);
}

// Writes one file through a fresh sibling and a rename, both made from the
// descriptor of its folder, which was reached from the copy's root without
// following a link: nothing planted meanwhile can take the write outside.
Result<void> write_copy_file(const fs::path& workspace, const std::string& path, const File& file) {
  (void)QV_TRY(resolve_inside_root(workspace, path));
  auto place = QV_TRY(open_folder_below_root(workspace, path, true));
  struct stat present {};
  // The link itself is looked at, so even a link that points nowhere counts as existing data and
  // is refused.
  if (::fstatat(place.folder.get(), place.name.c_str(), &present, AT_SYMLINK_NOFOLLOW) == 0)
    return fail(snapshot_overwrite_text(path));
  // ENOENT is the one good outcome here; with any other error it is unknown whether the name is
  // free.
  if (errno != ENOENT) return fail(Error::from_errno(errno));

  const std::string temporary = ".quorvel-write-" + uuid_v4();
  UniqueFd fd(::openat(place.folder.get(), temporary.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return fail(Error::from_errno(errno));
  // A write that fails leaves no temporary file behind.
  const auto written = [&]() -> Result<void> {
    auto bytes = hash::base64_decode(file.data);
    if (!bytes) {
      return fail(Error::with_cause(std::string(kInvalidWorkspaceEncoding),
                                    Error::message("the text is not padded standard base64")));
    }
    QV_TRY_VOID(fd.write_all(*bytes));
    // The bits are set on the descriptor before the rename, so the file appears under its real
    // name with its final bits; unlike the mode given to `openat`, these are not cut by the umask.
    if (::fchmod(fd.get(), written_mode(place.folder.get(), place.name, file.executable)) != 0)
      return fail(Error::from_errno(errno));
    // Closed before the rename, so an error reported only on closing still keeps the file from
    // taking its final name.
    QV_TRY_VOID(fd.close());
    if (::renameat(place.folder.get(), temporary.c_str(), place.folder.get(), place.name.c_str()) !=
        0)
      return fail(Error::from_errno(errno));
    return ok();
  }();
  if (!written) ::unlinkat(place.folder.get(), temporary.c_str(), 0);
  return written;
}

Result<void> commit_snapshot(const fs::path& workspace) {
  QV_TRY_VOID(
      run_workspace_git(workspace, {"init", fmt::format("--initial-branch={}", kSnapshotBranch)}));
  // `-f` also adds files that an ignore rule in the copy matches, such as a tracked file under an
  // ignored folder; without it they would be on disk but not in the snapshot.
  QV_TRY_VOID(run_workspace_git(workspace, {"add", "--all", "-f"}));
  // The identity is passed on the command line, so the commit does not depend on a name and
  // address set in the user's git configuration. `--allow-empty` lets a project without files have
  // its snapshot commit too.
  QV_TRY_VOID(
      run_workspace_git(workspace, {"-c", fmt::format("user.name={}", kSnapshotAuthorName), "-c",
                                    fmt::format("user.email={}", kSnapshotAuthorEmail), "commit",
                                    "--allow-empty", "-m", std::string(kSnapshotCommitMessage)}));
  return ok();
}

State first_state(std::string_view session_id, const fs::path& project,
                  const std::optional<std::string>& start_from, FileTree tree) {
  State state;
  state.schema = kStateSchema;
  state.id = std::string(session_id);
  state.name = sandbox_name(session_id);
  state.source = project.string();
  state.created = false;
  state.seeded = false;
  state.template_name = std::string(kCloudTemplate);
  state.backend = SandboxBackend::kCloud;
  // Without a chosen commit the base is the project's current head, although the tree then comes
  // from the working folder and may hold uncommitted changes.
  state.base_head = start_from ? start_from : head_commit_id(project);
  state.start_from = start_from;
  state.disk_bytes = 0;
  // Both snapshots start out equal. The copy has to come before the move, which empties `tree`.
  state.current = tree;
  state.baseline = std::move(tree);
  return state;
}

}  // namespace

std::string snapshot_overwrite_text(std::string_view path) {
  return fmt::format("Snapshot paths alias or overwrite existing data: {}", path);
}

Result<std::string> prepare_session_sandbox(std::string_view session_id,
                                            const fs::path& project_dir, shell::App& app,
                                            const std::optional<std::string>& start_from) {
  const SandboxOpsLock ops = lock_sandbox_ops(session_id);
  // Declared after `ops`, so it is destroyed first and the mutex is released while `ops` still
  // holds it.
  std::lock_guard hold(*ops);
  const fs::path dir = QV_TRY(sandbox_dir(session_id));
  std::error_code error;
  // The state file marks a finished copy, so the test is for this file and not for the folder,
  // which a failed try may have left behind.
  if (fs::exists(dir / std::string(kStateFileName), error))
    return fail(std::string(kSandboxSessionExists));
  if (SandboxView view = sandbox_summary(std::nullopt); !view.available)
    return fail(std::move(view.message));

  // Sent after the refusals above, so a session that already exists or cannot have a sandbox is
  // not announced as being prepared.
  emit_sandbox_lifecycle(app, session_id, SandboxPhase::Preparing, kPreparingPrivateCopy);
  SetupReporter progress = new_setup_progress(app, session_id);
  advance_setup_phase(progress, SetupPhase::kSnapshotting);

  const fs::path project = fs::canonical(project_dir, error);
  if (error) return fail(Error::from_errno(error.value()));
  FileTree tree = QV_TRY(collect_tree(project, start_from));
  const fs::path workspace = dir / std::string(kWorkspaceDirName);
  // Runs before the first folder is made, so a tree that breaks a limit leaves nothing of the copy
  // on disk.
  QV_TRY_VOID(validate_transfer_files(tree));
  fs::create_directories(workspace, error);
  if (error) return fail(Error::from_errno(error.value()));
  for (const auto& [path, file] : tree) QV_TRY_VOID(write_copy_file(workspace, path, file));
  QV_TRY_VOID(commit_snapshot(workspace));
  // Must stay last: it moves `tree`, which the loop above reads, and once the state file exists
  // another call for this session is refused.
  QV_TRY_VOID(checkpoint_sandbox(first_state(session_id, project, start_from, std::move(tree))));
  return text::to_valid_utf8(workspace.native());
}

}  // namespace quorvel::sandbox
