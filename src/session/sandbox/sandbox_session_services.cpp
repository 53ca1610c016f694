#include "session/sandbox/sandbox_session_services.h"

namespace quorvel::session::sandbox {

events::SessionLogs& SandboxSessionServices::session_logs() const {
  return logs ? *logs : events::session_logs();
}

}  // namespace quorvel::session::sandbox
