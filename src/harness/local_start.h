// A session's local agent from launch to live: the launch is prepared
// (`spawn_local_pi`), the child started with the launch folder in its care,
// and the start-up conversation run with what the launch found: the
// memory notice, the native context schema the saved history needs, the
// fresh-window wish of the settings. A failed conversation has stopped the
// agent; a failed launch started nothing.
//
// Threads: blocks the calling worker for the launch and the start-up
// commands.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"
#include "harness/launch_context.h"
#include "harness/local_agent.h"
#include "harness/session_driver.h"
#include "platform/runtime/runtime.h"

namespace quorvel::harness {

struct StartedLocalAgent {
  std::shared_ptr<LocalAgent> agent;
  StartState state;
  std::shared_ptr<const permissions::PermissionContext> permission_context;
  // The number the session's next stored event gets.
  std::uint64_t next_event_seq = 0;
};

// Called right before the child starts, with the agent's options and what
// the launch prepared (the extension-request router plugs in here).
using BeforeAgentStart =
    std::function<void(LocalAgentOptions& options, const SpawnedLocal& spawned)>;

// `options` gets the launch's command, folder and session id; `start` gets
// the memory notice, the fresh-window wish and at least the version the
// agent's own history needs (the caller may ask for more from its log).
Result<StartedLocalAgent> start_local_agent(runtime::Runtime& runtime, LocalLaunchRequest request,
                                            LocalAgentOptions options, SessionStart start,
                                            const LaunchSources& sources = {},
                                            const BeforeAgentStart& before_start = nullptr);

}  // namespace quorvel::harness
