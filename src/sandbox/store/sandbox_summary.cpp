/*
 * Builds the view of a session's sandbox and runs the cloud stop and checkpoint operations. The
 * summary looks at the lifecycle record first, then the state record, then the cloud service and
 * the project's branches, and returns early for a sandbox that is retiring or of the retired
 * backend. Its lookups degrade instead of failing: an unreadable source leaves a field empty or a
 * phase more modest. Checkpoints run under the session's operations lock and note their outcome in
 * the lifecycle record before returning it.
 */
#include "sandbox/store/sandbox_summary.h"

#include <cctype>

#include "base/log.h"
#include "git/runner.h"
#include "sandbox/store/lifecycle_record.h"
#include "sandbox/store/sandbox_locks.h"

namespace quorvel::sandbox {
namespace {

// Accepts full ids only, 40 hex digits for SHA-1 or 64 for SHA-256, so branch names, abbreviations
// and options are refused.
bool is_object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (const char c : text) {
    // The cast matters: passing a negative char to isxdigit is undefined behaviour.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The tree of `revision` in `repository`, empty when it cannot be resolved.
std::string tree_of(const std::filesystem::path& repository, const std::string& revision) {
  // The suffix "^{tree}" peels a commit to its tree, and "--end-of-options" keeps a revision with
  // a leading dash from being read as an option.
  auto output = git::run_git(
      repository, {"rev-parse", "--verify", "--quiet", "--end-of-options", revision + "^{tree}"});
  // Two levels: the outer result fails when the command could not be run, the inner optional is
  // empty when git gave no answer. Both count as unresolved here.
  if (!output || !*output) return {};
  std::string tree = **output;
  while (!tree.empty() && (tree.back() == '\n' || tree.back() == '\r')) tree.pop_back();
  return is_object_id(tree) ? tree : std::string();
}

void record_export(std::string_view session_id, bool exported) {
  if (auto recorded = record_sandbox_export(session_id, exported); !recorded) {
    log::warn(kSandboxLogTarget, "sandbox export record {}: {}", session_id,
              recorded.error().chain());
  }
}

// For sandboxes that can no longer run. The branch stays none, and a caller that knows one fills
// it in.
SandboxView leaving_view(std::string_view session_id, std::string_view message, SandboxPhase phase,
                         std::uint64_t changed_files) {
  SandboxView view;
  view.available = false;
  view.message = std::string(message);
  view.phase = phase;
  view.session_id = std::string(session_id);
  view.changed_files = changed_files;
  view.cloud = false;
  return view;
}

}  // namespace

void sandbox_view_json(const SandboxView& view, json::Writer& writer) {
  const auto optional_text = [&](const std::optional<std::string>& text) {
    text ? writer.string(*text) : writer.null();
  };
  writer.begin_object();
  writer.key("available");
  writer.boolean(view.available);
  writer.key("message");
  writer.string(view.message);
  writer.key("phase");
  writer.string(sandbox_phase_text(view.phase));
  writer.key("sessionId");
  optional_text(view.session_id);
  writer.key("changedFiles");
  writer.unsigned_integer(view.changed_files);
  writer.key("cloud");
  writer.boolean(view.cloud);
  writer.key("reviewRevision");
  optional_text(view.review_revision);
  writer.key("landed");
  view.landed ? writer.unsigned_integer(*view.landed) : writer.null();
  writer.key("branch");
  optional_text(view.branch);
  writer.key("stoppedConfirmed");
  view.stopped_confirmed ? writer.boolean(*view.stopped_confirmed) : writer.null();
  writer.end_object();
}

nlohmann::ordered_json sandbox_view_to_json(const SandboxView& view) {
  nlohmann::ordered_json tree;
  json::Writer writer(tree);
  sandbox_view_json(view, writer);
  return tree;
}

Result<bool> local_branch_exists(const std::filesystem::path& repository, std::string_view branch) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::is_directory(repository, error)) return false;
  // Resolved first, since the ceiling below has to be the folder's real parent for git to
  // recognise it while searching upwards.
  fs::path folder = fs::weakly_canonical(repository, error);
  if (error) return false;
  // A path ending in a slash has no file name, and its parent would be the folder itself:
  // "/work/app/" becomes "/work/app", which makes "/work" the ceiling.
  if (!folder.has_filename()) folder = folder.parent_path();
  // The folder's own repository only: searching upwards, git would answer a
  // nested path whose .git is gone from the project's repository above it.
  const std::string reference = "refs/heads/" + std::string(branch);
  auto output =
      QV_TRY(git::run_git(folder, {{"GIT_CEILING_DIRECTORIES", folder.parent_path().string()}},
                          {"rev-parse", "--verify", "--quiet", "--end-of-options", reference}));
  // Only git's own "no such reference" is false here; a failure to run it has already been
  // returned as an error.
  return output.has_value();
}

// Compares by content: a new commit with the same files leaves the pair unchanged. With neither
// side resolved the text is ":", with only the branch missing it is the start tree followed by
// ":".
std::string sandbox_branch_tree(const Metadata& record) {
  const std::filesystem::path project = record.source;
  // Only an object id is handed to git as the start: a record is outside input.
  std::string start;
  if (record.start_commit && is_object_id(*record.start_commit)) {
    start = tree_of(project, *record.start_commit);
  }
  const std::string branch = tree_of(project, "refs/heads/" + sandbox_branch_name(record.id));
  return start + ":" + branch;
}

SandboxView sandbox_summary(std::optional<std::string_view> session_id,
                            SandboxCloudServices& cloud) {
  std::optional<Metadata> record;
  if (session_id) {
    // Asked before the state record is read, so a sandbox on its way out is shown as such whatever
    // that record says. If the question itself fails, the summary goes on as if the answer were
    // no.
    if (auto retiring = sandbox_is_retiring_or_retired(*session_id); retiring && *retiring) {
      return leaving_view(*session_id, kRetiredSandboxMessage, SandboxPhase::Trashed, 0);
    }
    // A failed load is treated like a missing record and ends in the Setup phase below.
    if (auto loaded = load_sandbox_state(*session_id)) record = std::move(*loaded);
    if (record && record->backend == SandboxBackend::kRetired) {
      // Its work lands on the sandbox branch; once there, the branch's
      // actions have something to act on.
      SandboxView view = leaving_view(*session_id, kLocalVmSandboxMessage, SandboxPhase::Stopped,
                                      record->changed_files);
      const std::string branch = sandbox_branch_name(*session_id);
      if (auto exists = local_branch_exists(record->source, branch); exists && *exists)
        view.branch = branch;
      return view;
    }
  }
  SandboxView view;
  // The address decides only availability and message; phase, branch and revision are filled in
  // even when it is invalid.
  if (auto valid = validate_cloud_sandbox_url(cloud.base_url()); valid) {
    view.available = true;
    view.message = std::string(kCloudSandboxMessage);
  } else {
    view.available = false;
    view.message = valid.error().text();
  }
  if (session_id) view.session_id = std::string(*session_id);
  view.cloud = true;
  if (!record) {
    view.phase = SandboxPhase::Setup;
    return view;
  }
  view.changed_files = record->changed_files;
  // A task that was never created is not asked about, so `stopped_confirmed` stays none.
  if (!record->created) {
    view.phase = SandboxPhase::Ready;
  } else {
    auto phase = cloud.cloud_task_status(*session_id);
    view.phase =
        phase && *phase == CloudTaskPhase::kRunning ? SandboxPhase::Running : SandboxPhase::Stopped;
    // Separates a known stop from a guess: if the service cannot be reached, the phase reads
    // Stopped but this is false. Only an answer of kStopped makes it true.
    view.stopped_confirmed = phase && *phase == CloudTaskPhase::kStopped;
  }
  const std::string branch = sandbox_branch_name(*session_id);
  if (auto exists = local_branch_exists(record->source, branch); exists && *exists) {
    view.branch = branch;
  }
  view.review_revision = sandbox_branch_tree(*record);
  return view;
}

std::optional<Result<CloudTaskPhase>> sandbox_cloud_status(std::string_view session_id,
                                                           SandboxCloudServices& cloud) {
  auto record = load_sandbox_state(session_id);
  if (!record || record->backend == SandboxBackend::kRetired || !record->created) {
    return std::nullopt;
  }
  return cloud.cloud_task_status(session_id);
}

Result<void> stop_cloud_sandbox(std::string_view session_id, SandboxCloudServices& cloud) {
  // An error from the stop as a whole is returned, while a problem reported within the outcome is
  // logged and still counts as success.
  const CloudStopOutcome outcome = QV_TRY(stop_cloud_task(cloud, session_id));
  if (outcome.problem) {
    log::warn(kSandboxRuntimeLogTarget, "sandbox {}: cloud stop: {}", session_id,
              outcome.problem->chain());
  }
  return ok();
}

Result<std::optional<CloudExport>> checkpoint_running_cloud_sandbox(std::string_view session_id,
                                                                    SandboxCloudServices& cloud) {
  // `ops` must be declared before `hold`: locals are destroyed in reverse, so the mutex is
  // unlocked before the reference keeping it alive is dropped.
  auto ops = lock_sandbox_ops(session_id);
  std::lock_guard hold(*ops);
  if (!QV_TRY(cloud_task_is_running(cloud, session_id))) return std::nullopt;
  // A runtime that is still coming up answers "not ready": nothing to take.
  auto checkpoint = cloud.take_cloud_checkpoint(session_id, true);
  // Nothing is recorded for an empty answer. An error passes this test, is recorded as a failed
  // export and is then returned.
  if (checkpoint && !*checkpoint) return std::nullopt;
  record_export(session_id, checkpoint.has_value());
  return checkpoint;
}

Result<CloudExport> checkpoint_cloud_sandbox(std::string_view session_id,
                                             SandboxCloudServices& cloud) {
  auto ops = lock_sandbox_ops(session_id);
  std::lock_guard hold(*ops);
  auto checkpoint = cloud.take_cloud_checkpoint(session_id, false);
  // False both for an error and for an empty answer, so either is recorded as a failed export
  // before the two are told apart below.
  const bool exported = checkpoint && checkpoint->has_value();
  record_export(session_id, exported);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  if (!*checkpoint) return fail(std::string(kNoExplicitCheckpointExport));
  return std::move(**checkpoint);
}

}  // namespace quorvel::sandbox
