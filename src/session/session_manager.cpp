#include "session/session_manager.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/time.h"
#include "harness/pi/rpc.h"
#include "store/session_index_updates.h"

namespace quorvel::session {

// One session's running agent and the state its event stream needs.
struct SessionManager::Runtime {
  std::string session_id;
  std::shared_ptr<harness::LocalAgent> agent;
};

SessionManager::SessionManager(SessionManagerOptions options)
    : options_(std::move(options)), logs_(options_.logs ? *options_.logs : events::session_logs()) {
  if (!options_.index) options_.index = store::session_index().shared_from_this();
}

SessionManager::~SessionManager() { stop_agent_shells(); }

std::shared_ptr<std::mutex> SessionManager::session_lock(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto& slot = locks_[std::string(session_id)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

SendFence SessionManager::check_send_fence(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto found = fences_.find(session_id);
  return found == fences_.end() ? SendFence{} : found->second;
}

SendFence SessionManager::advance_fence(std::string_view session_id, bool close) {
  std::lock_guard lock(mutex_);
  auto& fence = fences_[std::string(session_id)];
  ++fence.generation;
  if (close) fence.closed = true;
  return fence;
}

void SessionManager::reopen_fence(std::string_view session_id, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  auto& fence = fences_[std::string(session_id)];
  if (fence.generation == generation) fence.closed = false;
}

bool SessionManager::fence_holds(std::string_view session_id, std::uint64_t generation) {
  auto fence = check_send_fence(session_id);
  return !fence.closed && fence.generation == generation;
}

bool SessionManager::has_agent(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  return runtimes_.contains(session_id);
}

std::shared_ptr<SessionManager::Runtime> SessionManager::take_runtime(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto found = runtimes_.find(session_id);
  if (found == runtimes_.end()) return nullptr;
  auto runtime = std::move(found->second);
  runtimes_.erase(found);
  return runtime;
}

void SessionManager::set_status(std::string_view session_id, store::SessionStatus status) {
  auto changed = store::set_session_status(*options_.index, session_id, status);
  if (!changed) {
    log::warn("session", "could not set the status of session {}: {}", session_id, changed.error().chain());
  }
  if (!options_.emitter) return;
  nlohmann::json payload = {{"sessionId", session_id},
                            {"status", store::session_status_name(status)}};
  if (auto sent = options_.emitter->emit(kSessionStatusEvent, payload.dump()); !sent) {
    log::warn("session", "could not emit the status of session {}: {}", session_id, sent.error().chain());
  }
}

// The session's event writer: every agent event is stored, then emitted. A
// failure to store is logged and the event still shown. A turn of the
// session's own agent (not a subagent's) sets the row's status.
void SessionManager::on_agent_event(Runtime& runtime, events::AgentEvent event) {
  bool own = !event.subagent;
  bool opened = own && std::holds_alternative<events::payload::TurnStarted>(event.payload);
  bool closed = own && std::holds_alternative<events::payload::TurnCompleted>(event.payload);
  if (opened) set_status(runtime.session_id, store::SessionStatus::InProgress);
  auto stored = logs_.append_numbered_event(runtime.session_id, std::move(event));
  if (!stored) {
    log::warn("session", "could not store an event of session {}: {}", runtime.session_id,
              stored.error().chain());
  } else if (options_.emitter) {
    if (auto sent = pi::emit_agent_event(*options_.emitter, *stored); !sent) {
      log::warn("session", "could not emit an event of session {}: {}", runtime.session_id,
                sent.error().chain());
    }
  }
  if (closed) set_status(runtime.session_id, store::SessionStatus::Idle);
}

Result<std::shared_ptr<SessionManager::Runtime>> SessionManager::start_runtime(
    const store::SessionIndexItem& row) {
  auto runtime = std::make_shared<Runtime>();
  runtime->session_id = row.session_id;
  auto next = logs_.next_event_seq(row.session_id);
  harness::LocalAgentOptions options;
  options.session_id = row.session_id;
  options.sequence = std::make_shared<std::atomic<std::uint64_t>>(next ? *next : 0);
  if (!row.model.empty()) options.started_model = row.model;
  std::weak_ptr<Runtime> weak = runtime;
  options.on_agent_event = [this, weak](events::AgentEvent event) {
    if (auto held = weak.lock()) on_agent_event(*held, std::move(event));
  };
  std::string id = row.session_id;
  options.on_ended = [this, weak, id](const harness::ProcessEnded&) {
    auto held = weak.lock();
    if (!held) return;
    {
      std::lock_guard lock(mutex_);
      auto found = runtimes_.find(id);
      if (found == runtimes_.end() || found->second != held) return;  // stopped on purpose
      runtimes_.erase(found);
    }
    set_status(id, store::SessionStatus::Idle);
  };
  runtime->agent = QV_TRY(options_.start_agent(row, std::move(options)));
  return runtime;
}

Result<void> SessionManager::stop_runtime(const std::shared_ptr<Runtime>& runtime) {
  if (!runtime) return ok();
  return runtime->agent->stop();
}

Result<nlohmann::json> SessionManager::send_msg(const SendRequest& request) {
  if (request.prompt.find_first_not_of(" \t\r\n") == std::string::npos)
    return fail(std::string(kEmptyPrompt));
  auto generation = check_send_fence(request.session_id).generation;
  auto lock_handle = session_lock(request.session_id);
  std::lock_guard session(*lock_handle);
  if (!fence_holds(request.session_id, generation)) return fail(std::string(kSendRefused));

  auto row = QV_TRY(options_.index->find_session_item(request.session_id));
  if (!row) {
    if (!request.is_new_session) return fail(std::string(kNoSuchSession));
    store::SessionIndexItem item;
    item.session_id = request.session_id;
    item.cwd = request.cwd;
    item.project_path = request.cwd;
    item.branch = request.branch;
    item.model = request.model;
    item.permission_mode = request.permission_mode;
    item.title = request.prompt.substr(0, 80);
    item.created = item.modified = now_iso8601();
    QV_TRY_VOID(store::insert_session_item(*options_.index, item));
    row = std::move(item);
  }

  std::shared_ptr<Runtime> runtime;
  {
    std::lock_guard lock(mutex_);
    if (auto found = runtimes_.find(request.session_id); found != runtimes_.end())
      runtime = found->second;
  }
  if (!runtime) {
    auto started = start_runtime(*row);
    if (!started) {
      // The prompt is kept in the history beside the reason it went nowhere.
      log::warn("session", "could not start the agent of session {}: {}", row->session_id,
                started.error().chain());
      auto prompt = events::make_agent_event(
          row->session_id, row->harness, events::payload::UserMessage{.text = request.prompt});
      (void)logs_.append_numbered_event(row->session_id, std::move(prompt));
      auto failure = events::make_agent_event(
          row->session_id, row->harness,
          events::payload::Error{.message = started.error().chain(), .fatal = true});
      (void)logs_.append_numbered_event(row->session_id, std::move(failure));
      return fail(std::move(started.error()));
    }
    runtime = *started;
    std::lock_guard lock(mutex_);
    runtimes_[request.session_id] = runtime;
  }

  if (options_.before_delivery) options_.before_delivery(request.session_id);
  // A stop or interrupt may have come in while the agent started.
  if (!fence_holds(request.session_id, generation)) return fail(std::string(kSendStopped));
  auto user = events::make_agent_event(row->session_id, row->harness,
                                       events::payload::UserMessage{.text = request.prompt});
  if (auto stored = logs_.append_numbered_event(row->session_id, std::move(user)); stored) {
    if (options_.emitter) (void)pi::emit_agent_event(*options_.emitter, *stored);
  } else {
    log::warn("session", "could not store the prompt of session {}: {}", row->session_id,
              stored.error().chain());
  }
  set_status(row->session_id, store::SessionStatus::InProgress);
  auto accepted = runtime->agent->request("prompt", pi::build_prompt_message(request.prompt),
                                          pi::prompt_time_limit(request.prompt));
  if (!accepted) {
    set_status(row->session_id, store::SessionStatus::Idle);
    return fail(std::move(accepted.error()));
  }
  auto current = QV_TRY(options_.index->find_session_item(request.session_id));
  return nlohmann::json::parse(store::serialize_session_index_item(current ? *current : *row));
}

Result<void> SessionManager::interrupt_session(std::string_view session_id) {
  advance_fence(session_id, false);
  std::shared_ptr<Runtime> runtime;
  {
    std::lock_guard lock(mutex_);
    if (auto found = runtimes_.find(session_id); found != runtimes_.end()) runtime = found->second;
  }
  if (!runtime) return ok();
  QV_TRY(runtime->agent->request("abort", nullptr, pi::kDefaultRequestLimit));
  return ok();
}

Result<void> SessionManager::stop_session(std::string_view session_id) {
  auto fence = advance_fence(session_id, true);
  auto lock_handle = session_lock(session_id);
  std::lock_guard session(*lock_handle);
  auto stopped = stop_runtime(take_runtime(session_id));
  reopen_fence(session_id, fence.generation);
  if (stopped) set_status(session_id, store::SessionStatus::Idle);
  return stopped;
}

void SessionManager::stop_agent_shells() {
  std::map<std::string, std::shared_ptr<Runtime>, std::less<>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, fence] : fences_) {
      ++fence.generation;
      fence.closed = true;
    }
    for (auto& [id, runtime] : runtimes_) {
      auto& fence = fences_[id];
      ++fence.generation;
      fence.closed = true;
    }
    all.swap(runtimes_);
  }
  for (auto& [id, runtime] : all) {
    if (auto stopped = stop_runtime(runtime); !stopped)
      log::warn("session", "could not stop the agent of session {}: {}", id, stopped.error().chain());
  }
}

}  // namespace quorvel::session
