// What the session side of sandboxes works with: the session manager, the
// interface's emitter, the session logs and index, and the outside services
// it calls (the agent link's replay, working-tree snapshots, the pictures'
// folder, the fast-mode refusals), each replaceable for tests.
//
// Threads: the members are shared read-only once built; the functions they
// hold must be safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "events/session_log.h"
#include "harness/pi/emission.h"
#include "sandbox/agent/replay_exchange.h"
#include "sandbox/events/lifecycle_event.h"
#include "sandbox/store/cloud_services.h"
#include "sandbox/store/sandbox_locks.h"
#include "session/session_manager.h"
#include "settings/agent_providers.h"
#include "store/session_index.h"

namespace quorvel::session::sandbox {

inline constexpr std::string_view kSessionSandboxLogTarget =
    quorvel::sandbox::kSessionSandboxLogTarget;

// What the attach reads of one workflow run of a session.
struct WorkflowRunBrief {
  bool sandbox = false;  // the run works in the session's sandbox
  std::string status;    // "running", "paused", "cancelling", ...
};

struct SandboxSessionServices {
  std::shared_ptr<SessionManager> manager;
  std::shared_ptr<pi::EventEmitter> emitter;  // nothing is emitted when null
  events::SessionLogs* logs = nullptr;        // the process's when null
  std::shared_ptr<store::SessionIndexStore> index;

  // The replay exchange; `quorvel::sandbox::replay_agent_link` when null.
  std::function<Result<quorvel::sandbox::ReplayOutcome>(std::string_view session_id,
                                                        std::optional<std::uint64_t> cursor)>
      replay_agent_link;
  // The git tree of a working tree as it is now; no snapshot when null.
  std::function<std::optional<std::string>(const std::string& dir)> snapshot_working_tree;
  // The folder that keeps a session's archived pictures; the application
  // data directory's "attachments/<id>" when null.
  std::function<Result<std::filesystem::path>(std::string_view session_id)> attachments_dir;
  // Records a fast-mode refusal; true when it is new. The settings' when null.
  std::function<bool(std::string_view provider, std::string_view model)> note_fast_refusal;
  // Starts the thumbnail of an archived picture; none when null.
  std::function<void(const std::string& path)> queue_thumbnail;
  // The catalogue row a session's "provider/model" reference names; none
  // (the row's reference used unchecked) when null.
  std::function<std::optional<settings::Model>(std::string_view reference)> resolve_model;
  // Whether the session has an active sandboxed workflow run that is
  // running, cancelling, or paused with its last attempt running; never
  // when null.
  std::function<Result<bool>(std::string_view session_id)> active_workflow_runs;
  // The session's workflow runs; none when null.
  std::function<Result<std::vector<WorkflowRunBrief>>(std::string_view session_id)>
      load_session_runs;
  // The cloud sandbox service; the installed one when null.
  std::shared_ptr<quorvel::sandbox::SandboxCloudServices> cloud;

  events::SessionLogs& session_logs() const;
  quorvel::sandbox::SandboxCloudServices& cloud_services() const;
  // Sends "sandbox_lifecycle"; a failure to emit is dropped.
  void emit_lifecycle(std::string_view session_id, quorvel::sandbox::SandboxPhase phase,
                      std::string_view message) const;
};

}  // namespace quorvel::session::sandbox
