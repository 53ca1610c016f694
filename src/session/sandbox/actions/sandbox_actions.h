// The session side of the eight sandbox actions (start, refresh, land,
// merge, checkout, pull request, pause, retire), and the pause that follows
// a lapsed cloud credential. Each action runs under the session's own lock,
// refuses a session that does not run in a sandbox, touches the sandbox's
// lifecycle record and, except a pause, refuses while the session's agent
// is working; it answers the sandbox view the interface shows.
//
// The work that belongs to other parts of the sandbox (starting and
// reconciling the agent, the landing service, retiring the files, `gh`)
// comes through `SandboxActionServices`; an unset member refuses as a
// build without a cloud sandbox client does.
//
// Threads: every function blocks (worker threads). Lock order: the
// session's lock, the manager's table of live agents (lookups only), the
// sandbox operations lock, the repository change lock.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "git/change_lock.h"
#include "platform/shell/shell.h"
#include "sandbox/store/cloud_services.h"
#include "sandbox/store/sandbox_locks.h"
#include "sandbox/store/sandbox_summary.h"
#include "sandbox/store/working_state.h"
#include "store/session_index_item.h"

namespace quorvel::session {
class SessionManager;
}

namespace quorvel::sandbox {

inline constexpr std::string_view kActionNoSession = "session not found";
inline constexpr std::string_view kNotASandboxTask = "This task does not use a sandbox";
inline constexpr std::string_view kWaitForTheAgent =
    "Wait for the agent to finish before reviewing or applying changes";
inline constexpr std::string_view kUnarchiveToStart = "Unarchive this task to start its VM";
inline constexpr std::string_view kStartRetiredSandbox =
    "This sandbox\u2019s files were moved to Trash. Start a new task to continue.";
inline constexpr std::string_view kStartBeforeRefresh =
    "Start the sandbox before refreshing its cloud changes. Its saved review remains available "
    "while stopped.";
inline constexpr std::string_view kNothingLandedInProject =
    "Nothing has landed in the project itself; a pull request needs the project's branch.";
inline constexpr std::string_view kCredentialLapsedPaused =
    "Paused: the sandbox credential lapsed \u00b7 files retained";

enum class SandboxAction {
  kStart,
  kRefresh,
  kLand,
  kMerge,
  kCheckout,
  kPullRequest,
  kPause,
  kRetire
};

// The names in the interface's order.
inline constexpr std::array<std::string_view, 8> kSandboxActionNames = {
    "start", "refresh", "land", "merge", "checkout", "pullrequest", "pause", "retire"};
std::string_view sandbox_action_name(SandboxAction action);
std::optional<SandboxAction> sandbox_action_from_name(std::string_view name);

// A checkout into which the task branch has landed: the project itself
// (empty name) or a repository nested in it.
struct LandedPlace {
  std::string name;
  std::filesystem::path checkout;
};
// Its name, or "the project".
std::string landed_place_label(const LandedPlace& place);

struct SandboxActionServices {
  // The session's agent: its reconciliation with a stopped cloud task and
  // its start.
  std::function<Result<void>(std::string_view session_id)> reconcile_agent;
  std::function<Result<void>(const store::SessionIndexItem& row)> start_agent;
  // The landing service: landing the task's branch; the places it landed
  // in, in order (fails when nothing has landed); the view after a merge,
  // checkout or pull request with its outcome message.
  std::function<Result<SandboxView>(std::string_view session_id)> land_changes;
  std::function<Result<std::vector<LandedPlace>>(const State& state, std::string_view branch)>
      landed_places;
  std::function<Result<SandboxView>(std::string_view session_id, std::string_view branch,
                                    std::string message)>
      landing_source_tree;
  // Moves the sandbox's files to the Trash (refusing an open sandbox and
  // one that is not stopped).
  std::function<Result<void>(std::string_view session_id)> retire_sandbox;
  // `gh` in the project with its workspace's GitHub account; the standard
  // output.
  std::function<Result<std::string>(const std::filesystem::path& project,
                                    const std::vector<std::string>& args)>
      run_gh;
  // The application's one lock for repository changes; none in tests that
  // need none.
  git::ChangeLock* change_lock = nullptr;
  // The installed ones when null.
  std::shared_ptr<SandboxCloudServices> cloud;
};

// The outcome messages of merge and pull request.
std::string merged_message(std::string_view branch, const std::vector<std::string>& merges);
std::string merge_conflict_message(std::string_view branch, const std::vector<std::string>& labels);
std::string pull_request_message(std::string_view branch, std::string_view address,
                                 std::size_t nested_places);

Result<SandboxView> run_sandbox_action(session::SessionManager& manager,
                                       std::string_view session_id, SandboxAction action,
                                       const SandboxActionServices& services);

// Writes the notice into the session's history (and to the interface),
// pauses the sandbox and announces it "stopped"; failures are only logged.
void pause_after_credential_lapse(session::SessionManager& manager, shell::App& app,
                                  std::string_view session_id, std::string_view notice,
                                  const SandboxActionServices& services);

}  // namespace quorvel::sandbox
