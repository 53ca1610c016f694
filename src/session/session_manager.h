// The sessions of this process: which have a running agent, one lock per
// session that serialises its sends and stops, and the send fences that let
// a stop or an interrupt refuse every send accepted before it.
//
// A send creates the session's index row when it is new, starts its agent
// when it has none (in the row's working directory), and delivers the
// prompt. Every event the agent streams is mapped, appended to the
// session's log and emitted as "agent_event"; a turn's start and end set
// the row's status and emit "session_status".
//
// Fences: a send reads its session's fence generation G first; interrupts
// and stops advance it. The send checks G again after taking the session's
// lock and once more right before the prompt is written to the agent, so a
// send the user stopped in between never reaches the agent.
//
// Lock order: a session's lock, then the registry lock (`mutex_`); the
// registry lock is never held while an agent is started, stopped or
// prompted.
//
// Threads: every member may be called from any thread; sends and stops
// block the calling worker while they wait on the agent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "events/session_log.h"
#include "harness/local_agent.h"
#include "harness/pi/emission.h"
#include "store/session_index.h"
#include "store/session_index_item.h"

namespace quorvel::session {

inline constexpr std::string_view kSessionStatusEvent = "session_status";
inline constexpr std::string_view kSendStopped =
    "This send was stopped before it reached the agent.";
inline constexpr std::string_view kSendRefused = "This send was stopped by a newer request.";
inline constexpr std::string_view kNoSuchSession = "no such session";
inline constexpr std::string_view kEmptyPrompt = "a prompt needs some text";

// A session's fence: `generation` advances on every interrupt and stop;
// a closed fence refuses every send.
struct SendFence {
  std::uint64_t generation = 0;
  bool closed = false;
};

struct SendRequest {
  std::string session_id;
  std::string prompt;
  std::string model;
  store::PermissionMode permission_mode = store::PermissionMode::Auto;
  std::string cwd;
  std::optional<std::string> branch;
  bool is_new_session = false;
};

// Starts a session's agent for its row, with the manager's callbacks in
// `options`; the agent has passed its start-up conversation when given.
using AgentStarter = std::function<Result<std::shared_ptr<harness::LocalAgent>>(
    const store::SessionIndexItem& row, harness::LocalAgentOptions options)>;

struct SessionManagerOptions {
  AgentStarter start_agent;
  std::shared_ptr<store::SessionIndexStore> index;
  events::SessionLogs* logs = nullptr;  // the process's when null
  std::shared_ptr<pi::EventEmitter> emitter;
  // Called right before a prompt is written to the agent (tests).
  std::function<void(std::string_view session_id)> before_delivery;
};

class SessionManager {
 public:
  explicit SessionManager(SessionManagerOptions options);
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Creates the row of a new session, starts its agent when it has none and
  // delivers the prompt. Gives the session's row as the interface reads it.
  Result<nlohmann::json> send_msg(const SendRequest& request);

  // Advances the fence (sends accepted before fail) and aborts the running
  // turn, if any.
  Result<void> interrupt_session(std::string_view session_id);
  // Closes the fence, stops the session's agent and its shell groups, then
  // reopens the fence for later sends.
  Result<void> stop_session(std::string_view session_id);
  // Stops every agent (the application's exit): the fences stay closed.
  void stop_agent_shells();

  SendFence check_send_fence(std::string_view session_id);
  bool has_agent(std::string_view session_id);

 private:
  struct Runtime;
  std::shared_ptr<std::mutex> session_lock(std::string_view session_id);
  SendFence advance_fence(std::string_view session_id, bool close);
  void reopen_fence(std::string_view session_id, std::uint64_t generation);
  bool fence_holds(std::string_view session_id, std::uint64_t generation);
  Result<std::shared_ptr<Runtime>> start_runtime(const store::SessionIndexItem& row);
  void on_agent_event(Runtime& runtime, events::AgentEvent event);
  void set_status(std::string_view session_id, store::SessionStatus status);
  std::shared_ptr<Runtime> take_runtime(std::string_view session_id);
  Result<void> stop_runtime(const std::shared_ptr<Runtime>& runtime);

  SessionManagerOptions options_;
  events::SessionLogs& logs_;

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks_;  // guarded by mutex_
  std::map<std::string, SendFence, std::less<>> fences_;                   // guarded by mutex_
  std::map<std::string, std::shared_ptr<Runtime>, std::less<>> runtimes_;  // guarded by mutex_
};

}  // namespace quorvel::session
