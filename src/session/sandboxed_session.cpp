// What the manager does for a sandboxed session beyond a local one.
#include "harness/cloud_launch.h"
#include "session/session_manager.h"
#include "session/session_runtime.h"

namespace quorvel::session {

// A new sandboxed session needs a build that prepares sandboxes and no
// checkout (its isolated autonomy mode is checked for every send).
Result<void> SessionManager::refuse_sandboxed_request(const SendRequest& request) {
  if (!options_.prepare_sandbox) return fail(std::string(kNoSandboxHere));
  // A checkout with the worktree option is refused for that first, as for
  // any session, when its place is planned.
  if (request.checkout && !request.use_worktree) return fail(std::string(kCheckoutSandbox));
  return ok();
}

// The agent of a new sandboxed session works in the sandbox's private copy
// of the project, made here.
Result<void> SessionManager::place_in_sandbox(const SendRequest& request, SessionPlace& place) {
  if (place.worktree_name) return fail(std::string(kSandboxOwnWorkspace));
  // Refused before the copy or the session is made, so nothing is left behind.
  if (request.model.empty()) return fail(std::string(harness::kCloudNeedsModel));
  place.agent_dir =
      QV_TRY(options_.prepare_sandbox(request.session_id, request.cwd, request.start_commit));
  return ok();
}

// A send that passed its fence tells the sandbox it is in use.
void SessionManager::note_sandbox_send(const Runtime& runtime) {
  if (runtime.harness.is_pi_sandbox() && options_.sandbox_send_passed)
    options_.sandbox_send_passed(runtime.session_id);
}

}  // namespace quorvel::session
