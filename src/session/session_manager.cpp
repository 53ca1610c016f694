// The manager itself: its creation, the registries of session locks, send
// fences and live agents, what the session commands reach through them, and
// the manager the application runs on.
#include "session/session_manager.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_codec.h"
#include "session/session_runtime.h"
#include "store/rewind.h"
#include "store/session_events.h"
#include "store/session_index_updates.h"

namespace quorvel::session {

using nlohmann::ordered_json;

namespace {

// The turn and queue locks of a runtime, waited for or only tried.
template <typename Runtime>
struct RuntimeLocks {
  // The turn lock is taken before the queue lock. In try mode the result is both or neither: if
  // the queue is contended, the turn lock is given back, and held() tells the caller which it was.
  std::unique_lock<std::mutex> turn;
  std::unique_lock<std::mutex> queue;
  RuntimeLocks(Runtime& runtime, bool try_locks)
      : turn(runtime.turn_mutex, std::defer_lock), queue(runtime.queue_mutex, std::defer_lock) {
    if (!try_locks) {
      turn.lock();
      queue.lock();
    } else if (turn.try_lock()) {
      if (!queue.try_lock()) turn.unlock();
    }
  }
  bool held() const { return turn.owns_lock() && queue.owns_lock(); }
};

std::mutex application_mutex;
// Weak, so this registration does not keep the manager alive.
std::weak_ptr<SessionManager> application;  // guarded by application_mutex

}  // namespace

// The manager must be owned by a shared_ptr, because take_live_session relies on weak_from_this.
std::shared_ptr<SessionManager> SessionManager::create(SessionManagerOptions options) {
  return std::shared_ptr<SessionManager>(new SessionManager(std::move(options)));
}

// The logs are chosen from options_, since the parameter has been moved from by then. A missing
// index falls back to the process's session index.
SessionManager::SessionManager(SessionManagerOptions options)
    : options_(std::move(options)), logs_(options_.logs ? *options_.logs : events::session_logs()) {
  if (!options_.index) options_.index = store::session_index().shared_from_this();
}

SessionManager::~SessionManager() { stop_agent_shells(); }

// Finds or makes the session's mutex under mutex_, but returns it unlocked. Holders share
// ownership, so the mutex outlives its removal by forget_session_lock.
std::shared_ptr<std::mutex> SessionManager::session_lock(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto& slot = locks_[std::string(session_id)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

SendFence SessionManager::check_send_fence(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  // An unknown session gets a default fence entry here, and the caller receives a copy that does
  // not follow later changes.
  return fences_[std::string(session_id)];
}

std::uint64_t SessionManager::close_send_fence(std::string_view session_id, bool close) {
  std::lock_guard lock(mutex_);
  auto& fence = fences_[std::string(session_id)];
  // The generation rises even when the fence is not closed, which is how earlier sends are
  // stopped: one that noted generation 4 fails in fence_failure once it is 5.
  ++fence.generation;
  if (close) fence.closed = true;
  return fence.generation;
}

void SessionManager::reopen_send_fence(std::string_view session_id, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  auto found = fences_.find(session_id);
  // Only the latest closer may reopen. If one close returned 5 and another then made it 6,
  // reopening with 5 does nothing and the fence stays closed.
  if (found != fences_.end() && found->second.generation == generation)
    found->second.closed = false;
}

std::size_t SessionManager::retiring_count(std::string_view session_id) {
  std::lock_guard lock(retiring_mutex_);
  auto found = retiring_.find(session_id);
  return found == retiring_.end() ? 0 : found->second.size();
}

std::shared_ptr<void> SessionManager::try_hold_task_activity() {
  // Takes the gate exclusively without waiting, so it fails while anyone else holds it. The gate
  // stays held until the last copy of the returned pointer goes, and that must happen on the
  // thread that took it, as std::shared_mutex requires.
  auto held =
      std::make_shared<std::unique_lock<std::shared_mutex>>(workspace_gate_, std::try_to_lock);
  if (!held->owns_lock()) return nullptr;
  return held;
}

std::optional<std::vector<std::pair<std::string, std::shared_ptr<void>>>>
SessionManager::take_idle_sessions(const std::vector<std::string>& session_ids) {
  // Takes all the listed live sessions or none. The first pass only looks, and one busy turn or
  // non-empty queue ends it with nothing changed; the second removes them. mutex_ is held across
  // both, so the registry cannot change in between. Ids without a runtime are skipped, and a
  // repeated id is taken once.
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::shared_ptr<void>>> taken;
  for (const auto& id : session_ids) {
    auto found = runtimes_.find(id);
    if (found == runtimes_.end()) continue;
    auto& runtime = *found->second;
    {
      std::lock_guard turn(runtime.turn_mutex);
      if (runtime.turn.busy()) return std::nullopt;
    }
    std::lock_guard queue(runtime.queue_mutex);
    if (!runtime.queue.empty()) return std::nullopt;
  }
  for (const auto& id : session_ids) {
    auto found = runtimes_.find(id);
    if (found == runtimes_.end()) continue;
    found->second->stop_requested = true;
    taken.emplace_back(id, std::move(found->second));
    runtimes_.erase(found);
  }
  return taken;
}

Result<void> SessionManager::retire_taken(const std::shared_ptr<void>& taken) {
  // The cast is unchecked, so the pointer must be one that take_idle_sessions returned.
  return retire_session(std::static_pointer_cast<Runtime>(taken));
}

std::optional<std::string_view> SessionManager::fence_failure(std::string_view session_id,
                                                              std::uint64_t generation) {
  auto fence = check_send_fence(session_id);
  // Closed is tested before the generation, so a fence that was closed and also moved on reports
  // the closed task rather than a stopped send.
  if (fence.closed) return kTaskClosed;
  if (fence.generation != generation) return kSendStopped;
  return std::nullopt;
}

bool SessionManager::has_agent(std::string_view session_id) {
  return find_runtime(session_id) != nullptr;
}

std::vector<std::string> SessionManager::live_session_ids() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (auto& [id, runtime] : runtimes_) ids.push_back(id);
  return ids;
}

std::shared_ptr<SessionManager::Runtime> SessionManager::find_runtime(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto found = runtimes_.find(session_id);
  return found == runtimes_.end() ? nullptr : found->second;
}

// Unlike find_runtime, this removes the entry, so has_agent turns false and the caller must see to
// the runtime's end.
std::shared_ptr<SessionManager::Runtime> SessionManager::take_runtime(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto found = runtimes_.find(session_id);
  if (found == runtimes_.end()) return nullptr;
  auto runtime = std::move(found->second);
  runtimes_.erase(found);
  return runtime;
}

std::shared_ptr<std::mutex> SessionManager::session_lock_handle(std::string_view session_id) {
  return session_lock(session_id);
}

void SessionManager::forget_session_lock(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  if (auto found = locks_.find(session_id); found != locks_.end()) locks_.erase(found);
}

SendFence SessionManager::close_send_fence(std::string_view session_id) {
  return SendFence{close_send_fence(session_id, true), true};
}

std::optional<LiveSession> SessionManager::live_session(std::string_view session_id,
                                                        bool try_locks) {
  auto runtime = find_runtime(session_id);
  if (!runtime) return std::nullopt;
  // These fields are filled before the locks are tried, so a contended answer still carries the
  // harness, settings and agent, with an empty turn and zero queued. The runtime was found under
  // mutex_, which is already released, so waiting here does not block the registry.
  LiveSession live{runtime->harness, runtime->settings, runtime->agent, {}, 0, false};
  RuntimeLocks locks(*runtime, try_locks);
  if (!locks.held()) {
    live.contended = true;
    return live;
  }
  live.turn = runtime->turn;
  live.queued = runtime->queue.size();
  return live;
}

// Removes the session's runtime if the check accepts its turn and queue, and returns the function
// that stops it. No runtime gives an empty success, while contention or a failed check gives an
// error and leaves the runtime registered.
Result<std::optional<SessionManager::StopTakenAgent>> SessionManager::take_live_session(
    std::string_view session_id, const LiveCheck& check, bool try_locks) {
  std::shared_ptr<Runtime> runtime;
  {
    std::lock_guard lock(mutex_);
    auto found = runtimes_.find(session_id);
    if (found == runtimes_.end()) return std::optional<StopTakenAgent>();
    {
      RuntimeLocks locks(*found->second, try_locks);
      if (!locks.held()) return fail(std::string(kSessionContended));
      // The check runs with mutex_ and both runtime locks held, so the state it accepts cannot
      // change before it returns. It must not lock the turn or queue mutex itself.
      QV_TRY_VOID(check(found->second->turn, found->second->queue.size()));
    }
    runtime = std::move(found->second);
    runtimes_.erase(found);
  }
  // The closure keeps the runtime alive but not the manager. If the manager is gone when it is
  // called, the agent is stopped directly instead of being retired.
  std::weak_ptr<SessionManager> weak = weak_from_this();
  return std::optional<StopTakenAgent>([weak, runtime]() -> Result<void> {
    auto manager = weak.lock();
    if (!manager) return runtime->agent->stop();
    return manager->retire_session(runtime);
  });
}

Result<void> SessionManager::with_live_runtime(
    std::string_view session_id, const std::function<Result<void>(const std::string&)>& use) {
  std::lock_guard lock(mutex_);
  auto found = runtimes_.find(session_id);
  if (found == runtimes_.end()) return fail(std::string(kNotRunning));
  // The callback runs under mutex_, so the runtime cannot be taken out of the registry until it
  // returns.
  return use(found->second->session_id);
}

Result<std::optional<ordered_json>> session_with_events(store::SessionIndexStore& index,
                                                        events::SessionLogs& logs,
                                                        std::string_view session_id) {
  auto row = QV_TRY(index.find_session_item(session_id));
  if (!row) return std::optional<ordered_json>();
  auto snapshot = json::to_tree(*row);
  // This reference points into snapshot, and ordered_json stores its members in a vector. Adding
  // another key to snapshot before the events are read could leave it dangling.
  auto& shown = snapshot["events"] = ordered_json::array();
  QV_TRY_VOID(store::for_each_session_event(logs, session_id,
                                            [&](events::AgentEvent& event, const events::LogLine&) {
                                              if (store::keep_event_for_view(event))
                                                shown.push_back(json::to_tree(event));
                                            }));
  return std::optional<ordered_json>(std::move(snapshot));
}

void set_application_manager(const std::shared_ptr<SessionManager>& manager) {
  std::lock_guard lock(application_mutex);
  application = manager;
}

std::shared_ptr<SessionManager> application_manager() {
  std::lock_guard lock(application_mutex);
  // Gives null when no manager was set or the last owner has released it; otherwise the caller
  // shares ownership while using it.
  return application.lock();
}

}  // namespace quorvel::session
