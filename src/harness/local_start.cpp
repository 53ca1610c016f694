/*
 * Prepares a session's launch, starts the child from it and then runs the start-up conversation.
 * What the launch found reaches the child through `options` and the conversation through `start`.
 */
#include "harness/local_start.h"

#include <algorithm>

namespace quorvel::harness {

Result<StartedLocalAgent> start_local_agent(runtime::Runtime& runtime, LocalLaunchRequest request,
                                            LocalAgentOptions options, SessionStart start,
                                            const LaunchSources& sources,
                                            const BeforeAgentStart& before_start) {
  // Read before the request is moved into the launch.
  std::string session_id = request.session_id;
  bool fresh_windows = request.inputs.fresh_windows;
  auto spawned = QV_TRY(spawn_local_pi(std::move(request), sources));
  options.session_id = session_id;
  options.command = std::move(spawned.launch.command);
  options.launch_dir = spawned.launch.launch_dir;
  options.workflow_root_models = std::move(spawned.workflow_root_models);
  // Runs after the launch's values are set, so the hook sees them and can still change the
  // options.
  if (before_start) before_start(options, spawned);
  auto agent = LocalAgent::start(runtime, std::move(options));
  if (!agent) {
    std::error_code ignored;
    std::filesystem::remove_all(spawned.launch.launch_dir, ignored);
    return fail(agent.error());
  }
  if (!start.memory_loaded) start.memory_loaded = spawned.memory_loaded;
  // The higher version wins: a caller asking for 3 over a saved 2 keeps 3, and a saved 4 raises it
  // to 4.
  start.required_context_version =
      std::max(start.required_context_version, spawned.saved_context_version);
  start.fresh_windows_wanted = fresh_windows;
  auto state = QV_TRY(drive_pi_session(*agent, start));
  return StartedLocalAgent{std::move(*agent), std::move(state), spawned.permission_context,
                           spawned.next_event_seq};
}

}  // namespace quorvel::harness
