/*
 * Supplies the fallbacks for members left null, so callers need not test for them.
 */
#include "session/sandbox/sandbox_session_services.h"

namespace quorvel::session::sandbox {

events::SessionLogs& SandboxSessionServices::session_logs() const {
  return logs ? *logs : events::session_logs();
}

quorvel::sandbox::SandboxCloudServices& SandboxSessionServices::cloud_services() const {
  // An injected service takes precedence over the installed one, which is looked up on each call.
  if (cloud) return *cloud;
  return *quorvel::sandbox::installed_sandbox_cloud_services();
}

void SandboxSessionServices::emit_lifecycle(std::string_view session_id,
                                            quorvel::sandbox::SandboxPhase phase,
                                            std::string_view message) const {
  // Checked first, so no payload is built without an emitter.
  if (!emitter) return;
  const auto payload = quorvel::sandbox::sandbox_lifecycle_payload(session_id, phase, message);
  (void)emitter->emit(quorvel::sandbox::kSandboxLifecycleEvent, payload.dump());
}

}  // namespace quorvel::session::sandbox
