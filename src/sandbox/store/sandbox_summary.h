// A session's sandbox line: the `SandboxView` the interface draws from,
// built from the lifecycle record, the state record, the cloud service and
// the project's git branches; its JSON form (also the "sandbox_status"
// event's payload); and the cloud operations the session's actions share:
// stopping a task and taking checkpoints, with their bookkeeping.
//
// Threads: any; everything but `sandbox_view_json` blocks (worker
// threads). No lock of its own: callers that change the sandbox hold its
// sandbox operations lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/result.h"
#include "sandbox/events/lifecycle_event.h"
#include "sandbox/store/cloud_services.h"
#include "sandbox/store/state_record.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kRetiredSandboxMessage =
    "This inactive sandbox\u2019s files were moved to Trash. Your conversation is retained. Start "
    "a new task to continue.";
inline constexpr std::string_view kLocalVmSandboxMessage =
    "This task ran in a local VM this build no longer supports. Its files were kept.";
inline constexpr std::string_view kCloudSandboxMessage =
    "Cloud sandbox \u00b7 Private workspace \u00b7 credentials stay on the host";
inline constexpr std::string_view kNoExplicitCheckpointExport =
    "The explicit cloud checkpoint did not return an export";

struct SandboxView {
  bool available = false;
  std::string message;
  SandboxPhase phase = SandboxPhase::Setup;
  std::optional<std::string> session_id;
  std::uint64_t changed_files = 0;
  // False for a sandbox in or on its way to the Trash and one of the retired backend.
  bool cloud = true;
  // "{start commit's tree}:{sandbox branch's tree}", each empty when unresolved.
  std::optional<std::string> review_revision;
  // Set only by the landing service after a landing.
  std::optional<std::uint64_t> landed;
  // The sandbox's local branch, when the project has it.
  std::optional<std::string> branch;
  // Whether the service confirmed the task stopped; none when not asked.
  std::optional<bool> stopped_confirmed;
  friend bool operator==(const SandboxView&, const SandboxView&) = default;
};

// {"available","message","phase","sessionId","changedFiles","cloud",
// "reviewRevision","landed","branch","stoppedConfirmed"}, compact, none as null.
void sandbox_view_json(const SandboxView& view, json::Writer& writer);
nlohmann::ordered_json sandbox_view_to_json(const SandboxView& view);

// The view of a session's sandbox (or of none); never fails: what cannot be
// read falls back as the view of less.
SandboxView sandbox_summary(std::optional<std::string_view> session_id,
                            SandboxCloudServices& cloud = *installed_sandbox_cloud_services());

// The phase of the session's cloud task, asked only for a created cloud
// sandbox; none otherwise. The asking's error is the answer, not a failure.
std::optional<Result<CloudTaskPhase>> sandbox_cloud_status(
    std::string_view session_id, SandboxCloudServices& cloud = *installed_sandbox_cloud_services());

// Whether "refs/heads/<branch>" exists in the repository at `repository`.
Result<bool> local_branch_exists(const std::filesystem::path& repository, std::string_view branch);
// The review pair for a record, resolved in its project; never fails.
std::string sandbox_branch_tree(const Metadata& record);

// Stops the session's cloud task; a refused stop request is a warning only.
Result<void> stop_cloud_sandbox(std::string_view session_id,
                                SandboxCloudServices& cloud = *installed_sandbox_cloud_services());

// Each under the session's sandbox operations lock, which it takes (the
// caller must not hold it).
//
// A checkpoint when the task runs, taken only if its runtime is ready (none
// when it does not run, is not ready, or exported nothing); an export or a
// failure is recorded in the lifecycle record, whose own failure is a
// warning only.
Result<std::optional<CloudExport>> checkpoint_running_cloud_sandbox(
    std::string_view session_id, SandboxCloudServices& cloud = *installed_sandbox_cloud_services());

// An explicit checkpoint: exporting nothing is a failure too.
Result<CloudExport> checkpoint_cloud_sandbox(
    std::string_view session_id, SandboxCloudServices& cloud = *installed_sandbox_cloud_services());

}  // namespace quorvel::sandbox
