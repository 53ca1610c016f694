// The application's session manager and the production start of a
// session's agent: the harness's launch of the session's row (working
// directory, project, model, thinking level, permission mode, the launch
// context of the project's workspace and a fresh signing key for this
// start), the local agent on the application's runtime, and the start-up
// conversation. The start's notices go into the session's history and to
// the page.
//
// The extension's requests (permission cards, questions) and the closing of
// a child's dialogs arrive through `SessionAgentHooks`; without them the
// harness answers every request as cancelled.
//
// Threads: the starter blocks its worker for the launch and the start-up
// conversation (call from a worker).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "harness/agent_lines.h"
#include "permissions/rules_file.h"
#include "platform/shell/shell.h"
#include "session/session_manager.h"

namespace quorvel::app {

// What a start hands the extension-request router: the session, the key of
// this start's control envelopes and the agent's connection.
struct ExtensionRequestSeat {
  std::string session_id;
  std::string bridge_key;
  std::shared_ptr<harness::PiConnection> connection;
  // The session's permission rules as the launch read them.
  std::shared_ptr<const permissions::PermissionContext> permission_context;
};

struct SessionAgentHooks {
  // Makes the handler of one start's extension requests; the harness's
  // default answer when null or when it gives none.
  std::function<harness::ExtensionRequestHandler(const ExtensionRequestSeat& seat)>
      extension_requests;
  std::function<std::function<void()>(const std::string& session_id)> close_dialogs;
};

// A fresh key for one start's control envelopes: two random version-4
// UUIDs, one after the other (72 characters).
std::string new_bridge_key();

session::AgentStarter local_agent_starter(shell::App& app, SessionAgentHooks hooks = {});

// The manager the application registers as its managed state; every
// registry empty, no file touched until the first send.
std::shared_ptr<session::SessionManager> new_session_manager(shell::App& app);

}  // namespace quorvel::app
