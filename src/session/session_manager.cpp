#include "session/session_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <iterator>
#include <thread>

#include "attachments/prompt_attachments.h"
#include "base/app_data_dir.h"
#include "base/ids.h"
#include "base/json_codec.h"
#include "base/log.h"
#include "base/time.h"
#include "events/context_breakdown_registry.h"
#include "harness/cloud_launch.h"
#include "harness/pi/rpc.h"
#include "harness/turn_interrupt.h"
#include "session/log_targets.h"
#include "session/reply_pictures.h"
#include "session/turn_state.h"
#include "store/rewind.h"
#include "store/session_events.h"
#include "store/session_index_updates.h"

namespace quorvel::session {

namespace payload = events::payload;
using nlohmann::ordered_json;

// One session's running agent, what it was started with, its turn state and
// its follow-up queue.
struct SessionManager::Runtime {
  std::string session_id;
  events::HarnessKind harness;
  AgentSettings settings;
  // Where the agent works: the snapshots of its prompts and turns.
  std::string cwd;
  std::shared_ptr<harness::LocalAgent> agent;
  // Set once stopping has begun; `stopped` once the stop succeeded (the
  // stop path only, under the runtime's retiring lock).
  std::atomic<bool> stop_requested = false;
  bool stopped = false;
  // Started for a new session's draft, before the session had a row; read
  // and cleared under the session's lock.
  bool draft = false;

  std::mutex turn_mutex;
  TurnState turn;  // guarded by turn_mutex
  // Turns of the agent that ended; a prompt marks its turn open only when
  // none ended while it was being accepted.
  std::uint64_t completed_turns = 0;  // guarded by turn_mutex

  std::mutex queue_mutex;
  std::deque<QueuedSend> queue;  // guarded by queue_mutex

  // One drain at a time, so follow-ups reach the agent in their order.
  std::mutex drain_mutex;
  // Set once the agent has ended and its queue was settled.
  std::atomic<bool> settled = false;

  // The streamed delta waiting to be joined by the next ones, and the timer
  // that emits it; `delta_generation` tells a late timer from the current.
  std::mutex delta_mutex;
  std::optional<events::AgentEvent> pending_delta;  // guarded by delta_mutex
  std::uint64_t delta_generation = 0;               // guarded by delta_mutex
  runtime::Timer delta_timer;                       // guarded by delta_mutex

  std::mutex preview_mutex;
  std::optional<StreamPreview> preview;  // guarded by preview_mutex
};

ordered_json queued_send_json(const QueuedSend& queued) {
  return ordered_json{{"id", queued.id},
                      {"sessionId", queued.session_id},
                      {"text", queued.text},
                      {"attachmentPaths", queued.attachment_paths}};
}

ordered_json send_outcome_json(const SendOutcome& outcome) {
  ordered_json reply = ordered_json::object();
  reply["snapshot"] = outcome.snapshot ? *outcome.snapshot : ordered_json(nullptr);
  reply["queued"] = outcome.queued ? queued_send_json(*outcome.queued) : ordered_json(nullptr);
  return reply;
}

namespace {

// The runtime whose agent's event thread is running here. That thread may
// end the last owner of the manager, whose stops then must not wait for the
// thread to end.
thread_local const void* handling_runtime = nullptr;

template <typename Runtime>
class HandlingAgentOf {
 public:
  explicit HandlingAgentOf(const std::weak_ptr<Runtime>& runtime)
      : previous_(std::exchange(handling_runtime, runtime.lock().get())) {}
  ~HandlingAgentOf() { handling_runtime = previous_; }
  HandlingAgentOf(const HandlingAgentOf&) = delete;
  HandlingAgentOf& operator=(const HandlingAgentOf&) = delete;

 private:
  const void* previous_;
};

// The composer's context meter (set by the extension's reports) no longer
// holds after a compaction or in another context window.
void forget_stale_context_breakdown(const std::string& session_id,
                                    const events::AgentEventPayload& event) {
  if (std::holds_alternative<payload::ContextCompacted>(event)) {
    events::remove_context_breakdown(session_id);
  } else if (auto* window = std::get_if<payload::ContextWindowStarted>(&event)) {
    auto cached = events::context_breakdown_of(session_id);
    if (cached && cached->window_id != window->window_id)
      events::remove_context_breakdown(session_id);
  }
}

bool is_joinable_delta(const events::AgentEvent& event) {
  auto* delta = std::get_if<payload::Delta>(&event.payload);
  return delta && (std::holds_alternative<payload::Delta::TextDelta>(delta->value) ||
                   std::holds_alternative<payload::Delta::InputDelta>(delta->value));
}

// A tool result whose pictures still carry their data.
bool has_picture_urls(const events::AgentEvent& event) {
  auto* done = std::get_if<payload::ToolCallCompleted>(&event.payload);
  if (!done) return false;
  return std::any_of(done->result.images.begin(), done->result.images.end(),
                     [](const events::ImageRef& picture) { return picture.url.has_value(); });
}

// The kinds after which queued follow-ups are delivered.
bool starts_follow_ups(const events::AgentEvent& event) {
  return std::holds_alternative<payload::TurnCompleted>(event.payload) ||
         std::holds_alternative<payload::ToolCallStarted>(event.payload) ||
         std::holds_alternative<payload::ToolCallCompleted>(event.payload);
}

// The index changers a send needs beyond the store's own: the settings with
// an optional level, and the last turn's stop (written only when it differs).
template <typename Change>
Result<void> change_row(store::SessionIndexStore& index, std::string_view session_id,
                        Change&& change) {
  const auto path = QV_TRY(index.session_index_path());
  auto locked = index.lock();
  auto& rows = *QV_TRY(locked.cached_session_index(path));
  for (auto& row : rows) {
    if (row.session_id != session_id) continue;
    if (!change(row)) return ok();
    locked.mark_changed();
    locked.schedule_write_back();
    return ok();
  }
  return ok();
}

Result<void> update_row_settings(store::SessionIndexStore& index, std::string_view session_id,
                                 const AgentSettings& settings) {
  return change_row(index, session_id, [&](store::SessionIndexItem& row) {
    row.modified = index.now_iso8601();
    row.model = settings.model;
    row.effort = settings.thinking;
    row.permission_mode = settings.permission_mode;
    row.fast = settings.fast;
    return true;
  });
}

void write_turn_stop(store::SessionIndexStore& index, std::string_view session_id,
                     store::TurnStop stop) {
  auto written = change_row(index, session_id, [&](store::SessionIndexItem& row) {
    if (row.stop == stop) return false;
    row.stop = std::move(stop);
    return true;
  });
  if (!written) log::error(kSessionLogTarget, "[stop write err] {}", written.error().chain());
}

AgentSettings settings_of(const store::SessionIndexItem& row) {
  return AgentSettings{row.model, row.effort, row.permission_mode, row.fast};
}

}  // namespace

bool join_delta(events::AgentEvent& pending, const events::AgentEvent& next) {
  if (pending.session_id != next.session_id || pending.subagent != next.subagent) return false;
  auto* into = std::get_if<payload::Delta>(&pending.payload);
  auto* from = std::get_if<payload::Delta>(&next.payload);
  if (!into || !from) return false;
  if (auto* text = std::get_if<payload::Delta::TextDelta>(&into->value)) {
    auto* more = std::get_if<payload::Delta::TextDelta>(&from->value);
    if (!more || more->block != text->block) return false;
    text->text += more->text;
    return true;
  }
  if (auto* input = std::get_if<payload::Delta::InputDelta>(&into->value)) {
    auto* more = std::get_if<payload::Delta::InputDelta>(&from->value);
    if (!more || more->block != input->block) return false;
    input->partial_json += more->partial_json;
    return true;
  }
  return false;
}

std::shared_ptr<SessionManager> SessionManager::create(SessionManagerOptions options) {
  return std::shared_ptr<SessionManager>(new SessionManager(std::move(options)));
}

SessionManager::SessionManager(SessionManagerOptions options)
    : options_(std::move(options)), logs_(options_.logs ? *options_.logs : events::session_logs()) {
  if (!options_.index) options_.index = store::session_index().shared_from_this();
}

SessionManager::~SessionManager() { stop_agent_shells(); }

// A runtime taken out of the live map, until its stop succeeded and its
// last events were handled; the lock makes concurrent stops of one runtime
// stop it once.
struct SessionManager::Retiring {
  std::mutex mutex;
  std::shared_ptr<Runtime> runtime;
};

// ---- registries ------------------------------------------------------------

std::shared_ptr<std::mutex> SessionManager::session_lock(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto& slot = locks_[std::string(session_id)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

SendFence SessionManager::check_send_fence(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  return fences_[std::string(session_id)];
}

std::uint64_t SessionManager::close_send_fence(std::string_view session_id, bool close) {
  std::lock_guard lock(mutex_);
  auto& fence = fences_[std::string(session_id)];
  ++fence.generation;
  if (close) fence.closed = true;
  return fence.generation;
}

void SessionManager::reopen_send_fence(std::string_view session_id, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  auto found = fences_.find(session_id);
  if (found != fences_.end() && found->second.generation == generation)
    found->second.closed = false;
}

void SessionManager::clear_prepared_slot(std::string_view session_id) {
  std::lock_guard lock(prepared_mutex_);
  if (prepared_ == session_id) prepared_.reset();
}

std::optional<std::string> SessionManager::prepared_session() {
  std::lock_guard lock(prepared_mutex_);
  return prepared_;
}

std::size_t SessionManager::retiring_count(std::string_view session_id) {
  std::lock_guard lock(retiring_mutex_);
  auto found = retiring_.find(session_id);
  return found == retiring_.end() ? 0 : found->second.size();
}

std::shared_ptr<void> SessionManager::try_hold_task_activity() {
  auto held =
      std::make_shared<std::unique_lock<std::shared_mutex>>(workspace_gate_, std::try_to_lock);
  if (!held->owns_lock()) return nullptr;
  return held;
}

std::optional<std::vector<std::pair<std::string, std::shared_ptr<void>>>>
SessionManager::take_idle_sessions(const std::vector<std::string>& session_ids) {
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
  return retire_session(std::static_pointer_cast<Runtime>(taken));
}

std::optional<std::string_view> SessionManager::fence_failure(std::string_view session_id,
                                                              std::uint64_t generation) {
  auto fence = check_send_fence(session_id);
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

std::vector<std::string> SessionManager::working_session_ids() {
  std::vector<std::shared_ptr<Runtime>> live;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, runtime] : runtimes_) live.push_back(runtime);
  }
  std::vector<std::string> ids;
  for (auto& runtime : live) {
    std::lock_guard turn(runtime->turn_mutex);
    if (runtime->turn.announced == store::SessionStatus::InProgress)
      ids.push_back(runtime->session_id);
  }
  return ids;
}

std::shared_ptr<SessionManager::Runtime> SessionManager::find_runtime(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto found = runtimes_.find(session_id);
  return found == runtimes_.end() ? nullptr : found->second;
}

std::shared_ptr<SessionManager::Runtime> SessionManager::take_runtime(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto found = runtimes_.find(session_id);
  if (found == runtimes_.end()) return nullptr;
  auto runtime = std::move(found->second);
  runtimes_.erase(found);
  return runtime;
}

// ---- for the session commands ---------------------------------------------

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

namespace {

// The turn and queue locks of a runtime, waited for or only tried.
template <typename Runtime>
struct RuntimeLocks {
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

}  // namespace

std::optional<LiveSession> SessionManager::live_session(std::string_view session_id,
                                                        bool try_locks) {
  auto runtime = find_runtime(session_id);
  if (!runtime) return std::nullopt;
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
      QV_TRY_VOID(check(found->second->turn, found->second->queue.size()));
    }
    runtime = std::move(found->second);
    runtimes_.erase(found);
  }
  std::weak_ptr<SessionManager> weak = weak_from_this();
  return std::optional<StopTakenAgent>([weak, runtime]() -> Result<void> {
    auto manager = weak.lock();
    if (!manager) return runtime->agent->stop();
    return manager->retire_session(runtime);
  });
}

Result<std::optional<bool>> SessionManager::settle_completed_as_idle(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto found = runtimes_.find(session_id);
  if (found == runtimes_.end()) return std::optional<bool>();
  {
    std::lock_guard turn(found->second->turn_mutex);
    if (found->second->turn.announced != store::SessionStatus::Completed)
      return std::optional<bool>(false);
    found->second->turn.announced = store::SessionStatus::Idle;
  }
  QV_TRY(store::set_session_status(*options_.index, session_id, store::SessionStatus::Idle));
  return std::optional<bool>(true);
}

// ---- status and queue events ----------------------------------------------

void SessionManager::emit_session_status(std::string_view session_id, store::SessionStatus status) {
  auto changed = store::set_session_status(*options_.index, session_id, status);
  if (!changed) log::error(kSessionLogTarget, "[status write err] {}", changed.error().chain());
  ordered_json payload = {{"sessionId", session_id},
                          {"status", store::session_status_name(status)},
                          {"modified", nullptr},
                          {"stop", nullptr}};
  if (changed && *changed) {
    payload["modified"] = (*changed)->modified;
    auto row = json::to_tree(**changed);
    if (row.contains("stop")) payload["stop"] = row["stop"];
  }
  if (options_.emitter) {
    if (auto sent = options_.emitter->emit(kSessionStatusEvent, payload.dump()); !sent)
      log::error(kSessionLogTarget, "[status emit err] {}", sent.error().chain());
  }
  if (options_.status_changed) options_.status_changed();
}

void SessionManager::emit_queued_settled(std::string_view session_id, std::string_view queued_id) {
  if (!options_.emitter) return;
  ordered_json payload = {{"sessionId", session_id}, {"id", queued_id}};
  if (auto sent = options_.emitter->emit(kQueuedSettledEvent, payload.dump()); !sent)
    log::error(kSessionLogTarget, "[queued settled emit err] {}", sent.error().chain());
}

// Numbers and appends a stored kind, or takes a number for a live-only one,
// then emits it. Emitting fails nothing: the event is kept either way.
Result<events::AgentEvent> SessionManager::store_and_emit(std::string_view session_id,
                                                          events::AgentEvent event, bool stored,
                                                          Unsaved unsaved, Runtime* runtime) {
  std::optional<Error> not_kept;
  if (stored && has_picture_urls(event)) {
    // The interface gets the pictures' data; the log keeps only the copies.
    auto kept = event;
    for (auto& picture : std::get<payload::ToolCallCompleted>(kept.payload).result.images)
      picture.url.reset();
    if (auto appended = logs_.append_numbered_event(session_id, std::move(kept)))
      event.seq = appended->seq;
    else
      not_kept = std::move(appended.error());
  } else if (stored) {
    if (auto appended = logs_.append_numbered_in_place(session_id, event); !appended)
      not_kept = std::move(appended.error());
  } else if (auto seq = logs_.allocate_event_seq(session_id); seq) {
    event.seq = *seq;
  }
  if (not_kept) {
    if (unsaved == Unsaved::kDropped) return std::unexpected(std::move(*not_kept));
    // Its number is taken, so no event stored later shares it.
    if (auto seq = logs_.allocate_event_seq(session_id); seq) event.seq = *seq;
  }
  if (runtime) {
    std::lock_guard lock(runtime->preview_mutex);
    fold_stream_preview(runtime->preview, event);
  }
  if (options_.emitter) {
    if (auto sent = pi::emit_agent_event(*options_.emitter, event); !sent)
      log::error(kSessionLogTarget, "[emit err] {}", sent.error().chain());
  }
  if (not_kept) return std::unexpected(std::move(*not_kept));
  return event;
}

namespace {

// "…could not be saved: no space left on the device", in the words a person
// uses for a full disk, else the system's own.
std::string unsaved_history_text(const Error& error) {
  const int number = error.os_error();
  std::string reason;
  if (number == ENOSPC || number == EDQUOT) {
    reason = "no space left on the device";
  } else {
    const Error* inner = &error;
    while (inner->cause()) inner = inner->cause();
    reason = inner->text();
  }
  return fmt::format(
      "The rest of this turn could not be saved: {}. It is shown here, but it will be missing "
      "from the session's history after Quorvel restarts. Free some space on the disk that holds "
      "Quorvel's data.",
      reason);
}

}  // namespace

void SessionManager::note_unsaved_history(Runtime& runtime, const Error& error) {
  {
    std::lock_guard turn(runtime.turn_mutex);
    runtime.turn.history_unsaved = true;
    if (std::exchange(runtime.turn.unsaved_said, true)) return;
  }
  auto notice = events::make_agent_event(runtime.session_id, runtime.harness,
                                         payload::Error{.source = events::ErrorSource::Harness,
                                                        .message = unsaved_history_text(error),
                                                        .fatal = false});
  (void)store_and_emit(runtime.session_id, std::move(notice), true, Unsaved::kShown);
}

// ---- the agent's events ----------------------------------------------------

// The session's event handler, on the agent's loop thread: the turn state
// first (so a send racing this event sees the turn as the interface will),
// then the event stored and emitted, then the status, then follow-ups.
// Emits the pending delta (only the one of `only_generation` when given, so
// a late timer never emits a newer delta ahead of an older one).
void SessionManager::flush_delta(Runtime& runtime, std::optional<std::uint64_t> only_generation) {
  std::optional<events::AgentEvent> pending;
  runtime::Timer timer;
  {
    std::lock_guard lock(runtime.delta_mutex);
    if (only_generation && *only_generation != runtime.delta_generation) return;
    pending = std::exchange(runtime.pending_delta, std::nullopt);
    if (!only_generation) timer = std::move(runtime.delta_timer);
  }
  // Outside the lock: a timer that is firing finishes its emission first.
  timer.cancel();
  if (pending)
    (void)store_and_emit(runtime.session_id, std::move(*pending), false, Unsaved::kDropped,
                         &runtime);
}

bool SessionManager::hold_delta(const std::shared_ptr<Runtime>& runtime,
                                events::AgentEvent& event) {
  if (!options_.runtime || !is_joinable_delta(event)) return false;
  std::optional<events::AgentEvent> earlier;
  runtime::Timer old_timer;
  {
    std::lock_guard lock(runtime->delta_mutex);
    if (runtime->pending_delta && join_delta(*runtime->pending_delta, event)) return true;
    earlier = std::exchange(runtime->pending_delta, std::move(event));
    const auto generation = ++runtime->delta_generation;
    old_timer = std::move(runtime->delta_timer);
    std::weak_ptr<SessionManager> weak_manager = weak_from_this();
    std::weak_ptr<Runtime> weak = runtime;
    runtime->delta_timer =
        options_.runtime->after(kDeltaFlushDelay, [weak_manager, weak, generation] {
          auto manager = weak_manager.lock();
          auto held = weak.lock();
          if (manager && held) manager->flush_delta(*held, generation);
        });
  }
  old_timer.cancel();
  if (earlier)
    (void)store_and_emit(runtime->session_id, std::move(*earlier), false, Unsaved::kDropped,
                         runtime.get());
  return true;
}

void SessionManager::on_agent_event(const std::shared_ptr<Runtime>& runtime,
                                    events::AgentEvent event) {
  event.harness = runtime->harness;
  if (hold_delta(runtime, event)) return;
  // Everything else follows the deltas before it.
  flush_delta(*runtime);
  if (auto* notice = std::get_if<payload::SignInNotice>(&event.payload);
      notice && !take_sign_in_notice(runtime->session_id, *notice))
    return;
  if (auto* done = std::get_if<payload::TurnCompleted>(&event.payload);
      done && done->sign_in && done->sign_in->cause == events::SignInCause::Expired)
    mark_sign_in(done->sign_in->provider, true);
  if (is_duplicate_web_prompt(runtime->session_id, event)) return;
  if (event.is_top_level()) forget_stale_context_breakdown(runtime->session_id, event.payload);
  // The working tree as the turn left it. A subagent's turn end has no
  // reader of its head, so it is not written into the store for nothing.
  if (auto* done = std::get_if<payload::TurnCompleted>(&event.payload);
      done && event.is_top_level()) {
    done->head = snapshot(runtime->cwd);
  }
  archive_pictures(*runtime, event);
  std::optional<store::SessionStatus> announce;
  std::optional<store::TurnStop> stop;
  {
    std::lock_guard turn(runtime->turn_mutex);
    if (event.is_top_level()) {
      fold_turn_event(runtime->turn, event.payload);
      if (std::holds_alternative<payload::TurnCompleted>(event.payload)) ++runtime->completed_turns;
    }
    announce =
        session_status_transition(runtime->turn, event.payload, options_.clock->monotonic_now());
    stop = std::exchange(runtime->turn.pending_stop, std::nullopt);
  }
  const bool follow_ups = starts_follow_ups(event);
  const bool stored = is_stored_event(event);
  const auto* done = std::get_if<payload::TurnCompleted>(&event.payload);
  const bool outcome = done && event.is_top_level() && done->status != events::TurnStatus::Error;
  const bool checkpoint = done && runtime->harness.is_pi_sandbox();
  const bool turn_end = done && event.is_top_level();
  if (auto kept = store_and_emit(runtime->session_id, std::move(event), stored, Unsaved::kShown,
                                 runtime.get());
      !kept) {
    log::error(kSessionLogTarget, "[write err] {}", kept.error().chain());
    note_unsaved_history(*runtime, kept.error());
  }
  if (turn_end) {
    bool incomplete = false;
    {
      std::lock_guard turn(runtime->turn_mutex);
      incomplete = std::exchange(runtime->turn.history_unsaved, false);
      runtime->turn.unsaved_said = false;
      if (incomplete) runtime->turn.announced = store::SessionStatus::Failed;
    }
    // A turn that went well but is not all in the history ends as failed.
    if (incomplete) {
      announce = store::SessionStatus::Failed;
      if (stop) {
        stop->status = store::TurnStopStatus::Error;
        stop->text = std::string(kTurnHistoryIncomplete);
      }
    }
  }
  if (stop) write_turn_stop(*options_.index, runtime->session_id, std::move(*stop));
  if (announce) emit_session_status(runtime->session_id, *announce);
  if (outcome) spawn_turn_outcome(*runtime);
  if (checkpoint && options_.cloud_turn_completed)
    options_.cloud_turn_completed(runtime->session_id);
  if (follow_ups) spawn_drain(runtime);
}

void SessionManager::mark_sign_in(const std::string& provider, bool expired) {
  if (!options_.mark_sign_in || !options_.mark_sign_in(provider, expired) || !options_.emitter)
    return;
  (void)options_.emitter->emit(kProviderAuthChangedEvent, "null");
}

bool SessionManager::take_sign_in_notice(std::string_view session_id,
                                         const payload::SignInNotice& notice) {
  if (notice.cause == events::SignInCause::Expired) mark_sign_in(notice.provider, true);
  if (notice.cause == events::SignInCause::Restored) mark_sign_in(notice.provider, false);
  auto key = std::make_pair(std::string(session_id), notice.provider);
  std::optional<events::SignInCause> previous;
  {
    std::lock_guard lock(sign_in_mutex_);
    if (auto found = sign_in_causes_.find(key); found != sign_in_causes_.end())
      previous = found->second;
  }
  if (!previous) {
    // The session's last notice for the provider, else a sign-in that works.
    previous = events::SignInCause::Restored;
    std::optional<events::SignInCause> last;
    auto read = store::for_each_session_event(
        logs_, session_id, [&](events::AgentEvent& event, const events::LogLine&) {
          auto* earlier = std::get_if<payload::SignInNotice>(&event.payload);
          if (earlier && earlier->provider == notice.provider) last = earlier->cause;
        });
    if (read && last) previous = last;
  }
  {
    std::lock_guard lock(sign_in_mutex_);
    sign_in_causes_[key] = notice.cause;
  }
  return notice.cause != *previous;
}

bool SessionManager::is_duplicate_web_prompt(std::string_view session_id,
                                             const events::AgentEvent& event) {
  return session::is_duplicate_web_prompt(logs_, session_id, event);
}

Result<std::filesystem::path> SessionManager::attachments_dir(std::string_view session_id) {
  if (options_.attachments_dir) return options_.attachments_dir(session_id);
  return task_attachments_dir(QV_TRY(app_data_dir()), session_id);
}

void SessionManager::archive_pictures(const Runtime& runtime, events::AgentEvent& event) {
  if (auto* done = std::get_if<payload::ToolCallCompleted>(&event.payload)) {
    auto& pictures = done->result.images;
    if (pictures.empty()) return;
    // A path inside a cloud task means nothing here.
    if (runtime.harness.is_pi_sandbox())
      for (auto& picture : pictures) picture.path.reset();
    archive_tool_pictures(attachments_dir(runtime.session_id), pictures, options_.queue_thumbnail);
  } else if (auto* reply = std::get_if<payload::AssistantText>(&event.payload)) {
    // Only a local agent's links name files on this computer.
    if (!runtime.harness.is_pi() || reply->text.find("![") == std::string::npos) return;
    auto archived =
        archive_reply_pictures(reply->text, attachments_dir(runtime.session_id), runtime.cwd);
    if (options_.queue_thumbnail)
      for (const auto& picture : archived) options_.queue_thumbnail(picture.path);
    if (!archived.empty()) reply->pictures = std::move(archived);
  }
}

// The classifier's reading of the turn, on its own task: its latency never
// holds up the session's events.
void SessionManager::spawn_turn_outcome(const Runtime& runtime) {
  if (!options_.classify_turn || !options_.runtime) return;
  TurnOutcomeInput input{runtime.session_id, runtime.harness, runtime.cwd,
                         logs_.session_log_generation(runtime.session_id)};
  std::weak_ptr<SessionManager> weak = weak_from_this();
  (void)options_.runtime->spawn([weak, input = std::move(input)] {
    if (auto manager = weak.lock())
      run_turn_outcome(manager->logs_, manager->options_.emitter.get(),
                       manager->options_.classify_turn, input);
  });
}

// The agent ended (stopped on purpose, or not): its turn is closed and every
// follow-up still queued is settled with an error in the history.
void SessionManager::settle_runtime(Runtime& runtime, bool stop_requested,
                                    std::optional<std::string> detail) {
  if (runtime.settled.exchange(true)) return;
  flush_delta(runtime);
  if (!stop_requested) {
    auto failure = events::make_agent_event(
        runtime.session_id, runtime.harness,
        payload::Error{.source = events::ErrorSource::Process,
                       .message = fmt::format("The agent process exited unexpectedly ({}).",
                                              detail.value_or("exit status unknown")),
                       .fatal = true});
    if (auto kept = store_and_emit(runtime.session_id, std::move(failure), true, Unsaved::kShown);
        !kept)
      log::error(kSessionLogTarget, "[write err] {}", kept.error().chain());
  }
  std::optional<store::SessionStatus> announce;
  std::optional<store::TurnStop> stop;
  {
    std::lock_guard turn(runtime.turn_mutex);
    announce =
        close_turn_state(runtime.turn, stop_requested ? TurnClose::kAborted : TurnClose::kExited);
    stop = std::exchange(runtime.turn.pending_stop, std::nullopt);
  }
  if (stop) write_turn_stop(*options_.index, runtime.session_id, std::move(*stop));
  if (announce) emit_session_status(runtime.session_id, *announce);

  std::deque<QueuedSend> unsent;
  {
    std::lock_guard queue(runtime.queue_mutex);
    unsent.swap(runtime.queue);
  }
  // At the exit they stay in their file and come back at the next start.
  if (exiting_) return;
  // The failure is in the history before the interface drops the item.
  for (auto& item : unsent) {
    record_unsent_queued(runtime, kAgentStopped);
    emit_queued_settled(item.session_id, item.id);
    forget_pending(item.session_id, item.id);
  }
}

// ---- starting and stopping -------------------------------------------------

Result<std::shared_ptr<SessionManager::Runtime>> SessionManager::start_runtime(
    const store::SessionIndexItem& row, bool is_new_session) {
  auto runtime = std::make_shared<Runtime>();
  runtime->session_id = row.session_id;
  runtime->harness = row.harness;
  runtime->settings = settings_of(row);
  runtime->cwd = row.cwd;
  auto next = logs_.next_event_seq(row.session_id);
  harness::LocalAgentOptions options;
  options.session_id = row.session_id;
  options.sequence = std::make_shared<std::atomic<std::uint64_t>>(next ? *next : 0);
  if (!row.model.empty()) options.started_model = row.model;
  std::weak_ptr<SessionManager> weak_manager = weak_from_this();
  std::weak_ptr<Runtime> weak = runtime;
  options.on_agent_event = [weak_manager, weak](events::AgentEvent event) {
    HandlingAgentOf<Runtime> handling(weak);
    auto manager = weak_manager.lock();
    auto held = weak.lock();
    if (manager && held) manager->on_agent_event(held, std::move(event));
  };
  options.on_ended = [weak_manager, weak](const harness::ProcessEnded& ended) {
    HandlingAgentOf<Runtime> handling(weak);
    auto manager = weak_manager.lock();
    auto held = weak.lock();
    if (!manager || !held) return;
    {
      std::lock_guard lock(manager->mutex_);
      auto found = manager->runtimes_.find(held->session_id);
      if (found != manager->runtimes_.end() && found->second == held)
        manager->runtimes_.erase(found);
    }
    manager->settle_runtime(*held, ended.expected, ended.exit_text);
  };
  runtime->agent =
      QV_TRY(options_.start_agent(AgentStart{row, is_new_session}, std::move(options)));
  return runtime;
}

// Stops one runtime; the caller holds its retiring lock. A runtime is
// stopped once: a second stop succeeds at once.
Result<void> SessionManager::stop_runtime(Runtime& runtime) {
  runtime.stop_requested = true;
  if (runtime.stopped) return ok();
  QV_TRY_VOID(runtime.agent->stop());
  // The loop reports the end too; whichever comes first settles.
  settle_runtime(runtime, true, std::nullopt);
  runtime.stopped = true;
  return ok();
}

Result<void> SessionManager::stop_session_agent(std::string_view session_id) {
  std::vector<std::shared_ptr<Retiring>> handles;
  {
    std::lock_guard lock(retiring_mutex_);
    if (auto found = retiring_.find(session_id); found != retiring_.end()) handles = found->second;
  }
  for (auto& handle : handles) {
    {
      std::lock_guard held(handle->mutex);
      QV_TRY_VOID(stop_runtime(*handle->runtime));
      // The agent's last events are handled before the stop counts as done;
      // on the agent's own event thread they are, once this returns.
      if (handle->runtime.get() != handling_runtime &&
          !handle->runtime->agent->wait_ended(options_.writer_wait))
        return fail(std::string(kWriterUnclean));
    }
    std::lock_guard lock(retiring_mutex_);
    auto found = retiring_.find(session_id);
    if (found == retiring_.end()) continue;
    std::erase(found->second, handle);
    if (found->second.empty()) retiring_.erase(found);
  }
  return ok();
}

Result<void> SessionManager::retire_session(const std::shared_ptr<Runtime>& runtime) {
  if (!runtime) return ok();
  log::info(kSessionLogTarget, "task {}: retiring its session", runtime->session_id);
  runtime->stop_requested = true;
  auto handle = std::make_shared<Retiring>();
  handle->runtime = runtime;
  {
    std::lock_guard lock(retiring_mutex_);
    retiring_[runtime->session_id].push_back(handle);
  }
  return stop_session_agent(runtime->session_id);
}

// After a failed prompt: a runtime whose agent died leaves the live map (a
// newer runtime of the session stays); a living one stays installed.
void SessionManager::reap_exited_runtime(const std::shared_ptr<Runtime>& runtime) {
  std::shared_ptr<Runtime> taken;
  {
    std::lock_guard lock(mutex_);
    auto found = runtimes_.find(runtime->session_id);
    if (found != runtimes_.end() && found->second == runtime && runtime->agent->exited()) {
      taken = std::move(found->second);
      runtimes_.erase(found);
    }
  }
  if (!taken) return;
  if (auto retired = retire_session(taken); !retired)
    log::warn(kSessionLogTarget, "pi termination needs a retry: {}", retired.error().chain());
}

Result<void> SessionManager::stop_session(std::string_view session_id) {
  auto generation = close_send_fence(session_id, true);
  auto lock_handle = session_lock(session_id);
  std::lock_guard session(*lock_handle);
  auto stopped = retire_session(take_runtime(session_id));
  if (stopped) stopped = stop_session_agent(session_id);
  reopen_send_fence(session_id, generation);
  return stopped;
}

void SessionManager::stop_agent_shells() {
  exiting_ = true;
  std::map<std::string, std::shared_ptr<Runtime>, std::less<>> all;
  std::vector<std::string> retiring;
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
  // Each stop may wait for its agent's exit and last events: they run side
  // by side, so the whole takes about as long as the slowest one. Called on
  // an agent's own event thread, the stop of that agent must not wait for
  // the thread, which waits here: the stopping threads know it too.
  auto side_by_side = [here = handling_runtime](const std::vector<std::function<void()>>& stops) {
    std::vector<std::jthread> threads;
    for (const auto& stop : stops)
      threads.emplace_back([here, &stop] {
        handling_runtime = here;
        stop();
      });
  };
  std::vector<std::function<void()>> stops;
  for (auto& [id, runtime] : all) {
    stops.push_back([this, id = id, runtime = runtime] {
      if (auto stopped = retire_session(runtime); !stopped)
        log::warn(kSessionLogTarget, "could not stop the agent of session {}: {}", id,
                  stopped.error().chain());
    });
  }
  side_by_side(stops);
  {
    std::lock_guard lock(retiring_mutex_);
    for (auto& [id, handles] : retiring_) retiring.push_back(id);
  }
  stops.clear();
  for (auto& id : retiring) {
    stops.push_back([this, id] {
      if (auto stopped = stop_session_agent(id); !stopped)
        log::warn(kSessionLogTarget, "could not stop the agent of session {}: {}", id,
                  stopped.error().chain());
    });
  }
  side_by_side(stops);
  // No agent is left to archive pictures.
  if (options_.stop_thumbnails) options_.stop_thumbnails();
}

Result<void> SessionManager::interrupt_session(std::string_view session_id,
                                               const InterruptHooks& hooks) {
  close_send_fence(session_id, false);
  if (hooks.fence_workflows) {
    if (auto fenced = hooks.fence_workflows(session_id); !fenced)
      log::warn(kSessionLogTarget, "could not persist workflow stop for {}: {}", session_id,
                fenced.error().chain());
  }
  if (hooks.workflow_changed) hooks.workflow_changed(session_id);
  auto desk = harness::lookup_desk(session_id);
  auto runtime = find_runtime(session_id);
  if (!desk && !runtime) return fail(std::string(kNotRunning));
  const auto row = QV_TRY(options_.index->find_session_item(session_id));
  const bool sandboxed = row && row->harness.is_pi_sandbox();
  // Clears the agent's queue, aborts the turn and stops its open dialogs.
  auto aborted = harness::interrupt_pi_turn(desk, runtime ? runtime->agent->connection() : nullptr);
  if (!aborted && sandboxed && hooks.sandbox_abort_failed)
    return hooks.sandbox_abort_failed(session_id, aborted.error());
  return aborted;
}

// ---- prompts ---------------------------------------------------------------

// Installs a started agent if the fence still stands at the send's
// generation; on any failure the agent is stopped.
Result<void> SessionManager::deliver_send(const std::shared_ptr<Runtime>& runtime,
                                          std::uint64_t generation) {
  if (runtime->agent->exited()) {
    QV_TRY_VOID(retire_session(runtime));
    return fail(std::string(kExitedBeforePrompt));
  }
  std::optional<std::string_view> failure;
  std::shared_ptr<Runtime> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& fence = fences_[runtime->session_id];
    if (fence.closed) {
      failure = kTaskClosed;
    } else if (fence.generation != generation) {
      failure = kSendStopped;
    } else {
      auto& slot = runtimes_[runtime->session_id];
      replaced = std::exchange(slot, runtime);
    }
  }
  if (!failure) {
    // An older agent of the session no longer has a place: it is stopped.
    if (replaced && replaced != runtime) {
      if (auto retired = retire_session(replaced); !retired)
        log::warn(kSessionLogTarget, "pi termination needs a retry: {}", retired.error().chain());
    }
    note_sandbox_send(*runtime);
    return ok();
  }
  QV_TRY_VOID(retire_session(runtime));
  return fail(std::string(*failure));
}

// The user's message goes into the history exactly once, before the agent
// sees it; a message that cannot be kept is not sent. When the agent echoes
// client message ids, the event's id is the prompt's.
Result<std::uint64_t> SessionManager::prompt_agent(Runtime& runtime,
                                                   std::optional<std::string> baseline,
                                                   const std::string& text,
                                                   const std::vector<std::string>& attachment_paths,
                                                   bool queued, bool steer) {
  attachments::ElsewhereFiles elsewhere;
  if (runtime.harness.is_pi_sandbox() && options_.sandbox_attachments)
    elsewhere = [&](const std::vector<std::filesystem::path>& paths) {
      return options_.sandbox_attachments(runtime.session_id, paths);
    };
  auto prepared = QV_TRY(attachments::prepare_prompt_attachments(
      text, attachment_paths, [&] { return attachments_dir(runtime.session_id); }, elsewhere));
  payload::UserMessage message;
  message.text = parse_workflow_command(text);
  message.files = std::move(prepared.files);
  std::vector<pi::PromptPicture> pictures;
  for (auto& image : prepared.images) {
    message.images.push_back({image.path, std::nullopt, image.mime_type});
    pictures.push_back({std::move(image.data), std::move(image.mime_type)});
  }
  message.baseline = std::move(baseline);
  message.queued = queued;
  auto user = events::make_agent_event(runtime.session_id, runtime.harness, std::move(message));
  std::optional<std::string> client_message_id;
  if (runtime.agent->connection()->client_message_ids().load()) {
    client_message_id = user.id;
    std::get<payload::UserMessage>(user.payload).client_message_id = user.id;
  }
  if (auto kept = store_and_emit(runtime.session_id, std::move(user), true); !kept)
    return fail(Error::with_cause(std::string(kHistoryNotWritten), kept.error()));
  auto behavior = steer ? pi::StreamingBehavior::kSteer : pi::StreamingBehavior::kFollowUp;
  std::uint64_t completed;
  {
    std::lock_guard turn(runtime.turn_mutex);
    completed = runtime.completed_turns;
  }
  if (options_.expand_prompt) {
    if (auto expanded = options_.expand_prompt(runtime.session_id, runtime.harness, prepared.text))
      prepared.text = std::move(*expanded);
  }
  QV_TRY(runtime.agent->request(
      "prompt", pi::build_prompt_message(prepared.text, pictures, client_message_id, behavior),
      pi::prompt_time_limit(text)));
  return completed;
}

// Marks the turn of an accepted prompt open, unless the agent already ended
// a turn since (its events then keep the state themselves).
void SessionManager::mark_turn_busy(Runtime& runtime, std::uint64_t completed_before) {
  std::lock_guard turn(runtime.turn_mutex);
  if (runtime.completed_turns != completed_before) return;
  runtime.turn.turn_open = true;
  runtime.turn.last_heard = options_.clock->monotonic_now();
  if (runtime.turn.announced == store::SessionStatus::InProgress) return;
  runtime.turn.announced = store::SessionStatus::InProgress;
  emit_session_status(runtime.session_id, store::SessionStatus::InProgress);
}

// Re-checks the fence right before the prompt is written, so a stop or
// interrupt that came while the send waited never lets it through.
void SessionManager::note_sandbox_send(const Runtime& runtime) {
  if (runtime.harness.is_pi_sandbox() && options_.sandbox_send_passed)
    options_.sandbox_send_passed(runtime.session_id);
}

Result<void> SessionManager::deliver_prompt(const std::shared_ptr<Runtime>& runtime,
                                            std::uint64_t generation,
                                            std::optional<std::string> baseline,
                                            const std::string& text,
                                            const std::vector<std::string>& attachment_paths) {
  if (options_.before_delivery) options_.before_delivery(runtime->session_id);
  if (auto failure = fence_failure(runtime->session_id, generation))
    return fail(std::string(*failure));
  note_sandbox_send(*runtime);
  auto sent = prompt_agent(*runtime, std::move(baseline), text, attachment_paths, false, false);
  if (!sent) {
    reap_exited_runtime(runtime);
    return fail(std::move(sent.error()));
  }
  if (!text.starts_with(pi::kWorkflowPromptPrefix)) mark_turn_busy(*runtime, *sent);
  return ok();
}

std::optional<std::string> SessionManager::snapshot(const std::string& dir) {
  if (!options_.snapshot_working_tree || dir.empty()) return std::nullopt;
  return options_.snapshot_working_tree(dir);
}

Result<QueuedSend> SessionManager::queue_send(Runtime& runtime, const std::string& text,
                                              const std::vector<std::string>& attachment_paths) {
  QueuedSend item{uuid_v7(), runtime.session_id, text, attachment_paths};
  if (json::write(item).size() > kQueuedSendBytesLimit)
    return fail(std::string(kQueuedSendTooLarge));
  std::lock_guard queue(runtime.queue_mutex);
  {
    std::lock_guard pending(pending_mutex_);
    auto& list = pending_locked(runtime.session_id);
    if (list.size() >= kQueuedSendsLimit) return fail(std::string(kQueueFull));
    list.push_back({item, false, false});
    // On disk before the answer says it is queued.
    if (auto written = write_pending_locked(runtime.session_id, list); !written) {
      list.pop_back();
      return fail(Error::with_cause(std::string(kQueueNotKept), written.error()));
    }
  }
  runtime.queue.push_back(item);
  return item;
}

// The failure is in the history; when the log cannot take it either, the
// interface still hears it.
void SessionManager::record_unsent_queued(Runtime& runtime, std::string_view error) {
  auto failure = events::make_agent_event(
      runtime.session_id, runtime.harness,
      payload::Error{.source = events::ErrorSource::Process,
                     .message = fmt::format("This message could not be sent: {}", error),
                     .fatal = false});
  if (auto kept = store_and_emit(runtime.session_id, std::move(failure), true, Unsaved::kShown);
      !kept)
    log::error(kSessionLogTarget, "[queued flush log err] {}", kept.error().chain());
}

Result<void> SessionManager::deliver_queued(Runtime& runtime, const QueuedSend& item,
                                            std::string_view log_label,
                                            std::optional<std::uint64_t>& delivered) {
  bool steer;
  {
    std::lock_guard turn(runtime.turn_mutex);
    steer = runtime.turn.turn_open;
  }
  auto sent = prompt_agent(runtime, std::nullopt, item.text, item.attachment_paths, true, steer);
  emit_queued_settled(item.session_id, item.id);
  forget_pending(item.session_id, item.id);
  if (!sent) {
    log::error(kSessionLogTarget, "[{}] {}", log_label, sent.error().chain());
    record_unsent_queued(runtime, sent.error().text());
    return fail(std::move(sent.error()));
  }
  delivered = *sent;
  return ok();
}

std::optional<Error> SessionManager::drain_queued_sends(const std::shared_ptr<Runtime>& runtime,
                                                        std::string_view watched) {
  std::lock_guard drain(runtime->drain_mutex);
  std::deque<QueuedSend> items;
  {
    std::lock_guard queue(runtime->queue_mutex);
    items.swap(runtime->queue);
  }
  std::optional<std::uint64_t> delivered;
  std::optional<Error> watched_failure;
  for (auto& item : items) {
    if (runtime->settled) {
      // The agent ended while the drain ran: the rest cannot reach it.
      if (exiting_) continue;  // kept in its file for the next start
      record_unsent_queued(*runtime, kAgentStopped);
      emit_queued_settled(item.session_id, item.id);
      forget_pending(item.session_id, item.id);
      if (!watched.empty() && item.id == watched)
        watched_failure = Error::message(std::string(kAgentStopped));
      continue;
    }
    auto sent = deliver_queued(*runtime, item, "queued flush err", delivered);
    if (!sent && !watched.empty() && item.id == watched) watched_failure = std::move(sent.error());
  }
  if (delivered) mark_turn_busy(*runtime, *delivered);
  return watched_failure;
}

void SessionManager::spawn_drain(const std::shared_ptr<Runtime>& runtime) {
  {
    std::lock_guard queue(runtime->queue_mutex);
    if (runtime->queue.empty()) return;
  }
  std::weak_ptr<SessionManager> weak = weak_from_this();
  auto task = [weak, runtime] {
    if (auto manager = weak.lock()) (void)manager->drain_queued_sends(runtime);
  };
  if (!options_.runtime || !options_.runtime->spawn(std::move(task))) {
    // No runtime to deliver from (shutting down): the agent is going too.
    log::warn(kSessionLogTarget, "task {}: queued prompts wait for the agent's end",
              runtime->session_id);
  }
}

Result<void> SessionManager::flush_queued_now(std::string_view session_id,
                                              std::string_view queued_id) {
  auto runtime = find_runtime(session_id);
  std::optional<QueuedSend> item;
  if (runtime) {
    std::lock_guard queue(runtime->queue_mutex);
    for (auto it = runtime->queue.begin(); it != runtime->queue.end(); ++it) {
      if (it->id == queued_id) {
        item = std::move(*it);
        runtime->queue.erase(it);
        break;
      }
    }
  }
  if (!item) {
    if (auto parked = take_parked(session_id, queued_id)) return send_parked(session_id, *parked);
    if (!runtime) return fail(std::string(kNotRunning));
    return fail(fmt::format("no queued prompt {}", queued_id));
  }
  std::optional<std::uint64_t> delivered;
  {
    std::lock_guard drain(runtime->drain_mutex);
    (void)deliver_queued(*runtime, *item, "send now err", delivered);
  }
  if (delivered) mark_turn_busy(*runtime, *delivered);
  return ok();
}

// A restored follow-up goes to the live agent as a queued one would; with
// none it is sent as the user's own send with the session's settings.
Result<void> SessionManager::send_parked(std::string_view session_id, const QueuedSend& item) {
  if (auto runtime = find_runtime(session_id)) {
    std::optional<std::uint64_t> delivered;
    {
      std::lock_guard drain(runtime->drain_mutex);
      (void)deliver_queued(*runtime, item, "send now err", delivered);
    }
    if (delivered) mark_turn_busy(*runtime, *delivered);
    return ok();
  }
  auto sent = [&]() -> Result<SendOutcome> {
    auto row = QV_TRY(options_.index->find_session_item(session_id));
    if (!row) return fail(std::string(kNoSuchSession));
    SendRequest request;
    request.session_id = std::string(session_id);
    request.prompt = item.text;
    request.attachment_paths = item.attachment_paths;
    request.harness = row->harness;
    request.model = row->model;
    request.effort = row->effort;
    request.permission_mode = row->permission_mode;
    request.fast = row->fast;
    request.cwd = row->project_path;
    return send_prompt(request);
  }();
  if (!sent) {
    untake_parked(session_id, item.id);
    return fail(std::move(sent.error()));
  }
  forget_pending(session_id, item.id);
  emit_queued_settled(session_id, item.id);
  return ok();
}

std::optional<QueuedSend> SessionManager::cancel_queued(
    std::string_view session_id, const std::optional<std::string>& queued_id) {
  std::optional<QueuedSend> removed;
  if (auto runtime = find_runtime(session_id)) {
    std::lock_guard queue(runtime->queue_mutex);
    auto& items = runtime->queue;
    auto found = items.end();
    if (!queued_id && !items.empty()) found = std::prev(items.end());
    if (queued_id)
      found = std::find_if(items.begin(), items.end(),
                           [&](const QueuedSend& queued) { return queued.id == *queued_id; });
    if (found != items.end()) {
      removed = std::move(*found);
      items.erase(found);
    }
  }
  if (!removed) {
    removed = take_parked(session_id,
                          queued_id ? std::optional<std::string_view>(*queued_id) : std::nullopt);
  }
  if (removed) forget_pending(session_id, removed->id);
  return removed;
}

std::vector<QueuedSend> SessionManager::list_queued(std::string_view session_id) {
  std::vector<QueuedSend> listed;
  if (!is_valid_session_id(session_id)) return listed;
  std::lock_guard pending(pending_mutex_);
  for (const auto& entry : pending_locked(session_id))
    if (!entry.taken) listed.push_back(entry.send);
  drop_if_empty_locked(session_id);
  return listed;
}

std::optional<StreamPreview> SessionManager::stream_preview(std::string_view session_id) {
  std::shared_ptr<Runtime> runtime;
  {
    std::lock_guard lock(mutex_);
    auto found = runtimes_.find(session_id);
    if (found == runtimes_.end()) return std::nullopt;
    runtime = found->second;
  }
  std::lock_guard lock(runtime->preview_mutex);
  return runtime->preview;
}

std::size_t SessionManager::announce_restored_follow_ups() {
  auto sessions = logs_.sessions_folder();
  if (!sessions) {
    log::warn(kSessionLogTarget, "[queued restore err] {}", sessions.error().chain());
    return 0;
  }
  std::size_t announced = 0;
  for (const auto& session_id : sessions_with_queued_sends(sessions->parent_path())) {
    std::size_t waiting = 0;
    {
      std::lock_guard pending(pending_mutex_);
      for (const auto& entry : pending_locked(session_id)) waiting += entry.parked ? 1 : 0;
      drop_if_empty_locked(session_id);
    }
    if (waiting == 0) continue;
    auto row = options_.index->find_session_item(session_id);
    if (!row || !*row) continue;
    const std::string text = restored_follow_ups_notice(waiting);
    auto summary = logs_.scan_session_log(session_id);
    if (summary && summary->trailing_notice == text) continue;
    auto notice = events::make_agent_event(session_id, (*row)->harness, payload::HostNotice{text});
    if (auto kept = store_and_emit(session_id, std::move(notice), true); !kept) {
      log::warn(kSessionLogTarget, "session {}: could not say its follow-ups wait: {}", session_id,
                kept.error().chain());
      continue;
    }
    log::info(kSessionLogTarget, "session {}: {} queued follow-ups restored", session_id, waiting);
    ++announced;
  }
  return announced;
}

// ---- the queue files -------------------------------------------------------

// Beside the session's log: the data directory its sessions folder is in.
Result<std::filesystem::path> SessionManager::queue_file(std::string_view session_id) {
  auto sessions = QV_TRY(logs_.sessions_folder());
  return queued_sends_path(sessions.parent_path(), session_id);
}

SessionManager::PendingSends& SessionManager::pending_locked(std::string_view session_id) {
  auto found = pending_.find(session_id);
  if (found != pending_.end()) return found->second;
  PendingSends list;
  // What the file holds now was queued before this process: it waits for the user.
  auto read = [&]() -> Result<std::vector<QueuedSend>> {
    return read_queued_sends(QV_TRY(queue_file(session_id)));
  }();
  if (!read) {
    log::warn(kSessionLogTarget, "session {}: its queued follow-ups could not be read: {}",
              session_id, read.error().chain());
  } else {
    for (auto& send : *read) {
      if (send.session_id != session_id || list.size() >= kQueuedSendsLimit) continue;
      list.push_back({std::move(send), true, false});
    }
  }
  return pending_.emplace(std::string(session_id), std::move(list)).first->second;
}

Result<void> SessionManager::write_pending_locked(std::string_view session_id,
                                                  const PendingSends& list) {
  std::vector<QueuedSend> sends;
  sends.reserve(list.size());
  for (const auto& entry : list) sends.push_back(entry.send);
  return write_queued_sends(QV_TRY(queue_file(session_id)), sends);
}

void SessionManager::forget_pending(std::string_view session_id, std::string_view queued_id) {
  std::lock_guard pending(pending_mutex_);
  auto& list = pending_locked(session_id);
  auto before = list.size();
  std::erase_if(list, [&](const PendingSend& entry) { return entry.send.id == queued_id; });
  if (list.size() == before) return;
  if (auto written = write_pending_locked(session_id, list); !written) {
    log::error(kSessionLogTarget, "[queued file err] {}", written.error().chain());
    return;
  }
  if (list.empty()) pending_.erase(pending_.find(session_id));
}

std::optional<QueuedSend> SessionManager::take_parked(std::string_view session_id,
                                                      std::optional<std::string_view> queued_id) {
  if (!is_valid_session_id(session_id)) return std::nullopt;
  std::lock_guard pending(pending_mutex_);
  auto& list = pending_locked(session_id);
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (!it->parked || it->taken || (queued_id && it->send.id != *queued_id)) continue;
    it->taken = true;
    return it->send;
  }
  drop_if_empty_locked(session_id);
  return std::nullopt;
}

// An empty list is what an absent file says: sessions only looked at keep
// no entry.
void SessionManager::drop_if_empty_locked(std::string_view session_id) {
  auto found = pending_.find(session_id);
  if (found != pending_.end() && found->second.empty()) pending_.erase(found);
}

void SessionManager::untake_parked(std::string_view session_id, std::string_view queued_id) {
  std::lock_guard pending(pending_mutex_);
  for (auto& entry : pending_locked(session_id))
    if (entry.send.id == queued_id) entry.taken = false;
}

// ---- the send --------------------------------------------------------------

Result<store::SessionIndexItem> SessionManager::create_session(const SendRequest& request,
                                                               const AgentSettings& settings,
                                                               const SessionPlace& place) {
  store::SessionIndexItem item;
  item.session_id = request.session_id;
  item.harness = request.harness;
  item.cwd = place.agent_dir;
  item.project_path = request.cwd;
  item.branch = place.branch;
  item.worktree_name = place.worktree_name;
  item.title = session_title(request.prompt);
  item.model = settings.model;
  item.effort = settings.thinking;
  item.permission_mode = settings.permission_mode;
  item.fast = settings.fast;
  item.created = item.modified = now_iso8601();
  QV_TRY_VOID(store::insert_session_item(*options_.index, item));
  return item;
}

void SessionManager::record_failed_start(const store::SessionIndexItem& row, std::string_view text,
                                         const Error& error) {
  log::error(kSessionLogTarget, "task {}: could not start: {}", row.session_id, error.chain());
  payload::UserMessage message;
  message.text = parse_workflow_command(text);
  auto prompt = events::make_agent_event(row.session_id, row.harness, std::move(message));
  auto failure = events::make_agent_event(
      row.session_id, row.harness,
      payload::Error{
          .source = events::ErrorSource::Process, .message = error.chain(), .fatal = true});
  for (auto* event : {&prompt, &failure}) {
    if (auto kept = logs_.append_numbered_event(row.session_id, std::move(*event)); !kept) {
      log::warn(kSessionLogTarget, "task {}: could not record the failed start: {}", row.session_id,
                kept.error().chain());
      return;
    }
  }
}

Result<ordered_json> SessionManager::snapshot_of(std::string_view session_id) {
  auto snapshot = QV_TRY(session_with_events(*options_.index, logs_, session_id));
  if (!snapshot) return fail(std::string(kNoSuchSession));
  return std::move(*snapshot);
}

// The settings an agent runs with for a request: the catalogue's row of
// the model (else the model a bare reference names) and the thinking level
// it allows; fast only when the model has a fast tier.
Result<AgentSettings> SessionManager::settings_for(const std::string& reference,
                                                   std::optional<store::Effort> effort,
                                                   store::PermissionMode permission_mode,
                                                   bool fast) {
  std::optional<settings::Model> model;
  if (options_.resolve_model) model = options_.resolve_model(reference);
  std::optional<store::Effort> level = effort;
  if (model) {
    level = QV_TRY(check_thinking_level(*model, effort));
  } else {
    model = model_selection_from_ref(reference);
  }
  return AgentSettings{reference, level, permission_mode, fast && model && model->fast.has_value()};
}

Result<SendOutcome> SessionManager::send_msg(const SendRequest& request) {
  if (request.prompt.find_first_not_of(" \t\r\n") == std::string::npos)
    return fail(std::string(kEmptyPrompt));
  // A workflow command travels in its one normalised form.
  auto normalised = QV_TRY(normalise_workflow_command(request.prompt));
  if (!normalised) return send_prompt(request);
  SendRequest command = request;
  command.prompt = std::move(*normalised);
  return send_prompt(command);
}

Result<SendOutcome> SessionManager::send_prompt(const SendRequest& request) {
  const std::string& text = request.prompt;
  const bool workflow = text.starts_with(pi::kWorkflowPromptPrefix);

  std::shared_lock gate(workspace_gate_);
  auto lock_handle = session_lock(request.session_id);
  auto first = check_send_fence(request.session_id);
  if (first.closed) return fail(std::string(kTaskClosed));
  const auto generation = first.generation;
  if (!workflow && options_.workflow_holds_chat && options_.workflow_holds_chat(request.session_id))
    return fail(std::string(kWorkflowHoldsChat));
  std::lock_guard session(*lock_handle);
  if (auto failure = fence_failure(request.session_id, generation))
    return fail(std::string(*failure));
  // Stops left unfinished by earlier retirements end before a new agent.
  QV_TRY_VOID(stop_session_agent(request.session_id));
  clear_prepared_slot(request.session_id);

  const AgentSettings wanted =
      QV_TRY(settings_for(request.model, request.effort, request.permission_mode, request.fast));

  if (request.is_new_session) return send_to_new_session(request, wanted, generation);

  auto row = QV_TRY(options_.index->find_session_item(request.session_id));
  if (!row) return fail(std::string(kNoSuchSession));
  if (execution_environment_differs(row->harness, request.harness))
    return fail(std::string(kEnvironmentFixed));
  if (request.checkout) return fail(std::string(kCheckoutOnlyNew));

  auto runtime = find_runtime(request.session_id);
  AgentActivity activity;
  bool tools_running = false;
  if (runtime) {
    std::lock_guard turn(runtime->turn_mutex);
    activity.turn_open = runtime->turn.turn_open;
    activity.subagent_busy = !runtime->turn.busy_subagents.empty();
    activity.jobs_running = !runtime->turn.running_jobs.empty();
    tools_running = runtime->turn.tools_running > 0;
  }
  if (runtime && runtime->settings != wanted && !activity.busy()) {
    // Idle under other settings: replaced by an agent started with these.
    QV_TRY_VOID(retire_session(take_runtime(request.session_id)));
    runtime = nullptr;
  }

  if (runtime) {
    if (workflow && activity.turn_open) return fail(std::string(kWorkflowDuringTurn));
    if (auto refusal = settings_change_refusal(runtime->settings, wanted, activity))
      return fail(std::move(*refusal));
    QV_TRY_VOID(update_row_settings(*options_.index, request.session_id, wanted));
    if (activity.turn_open) {
      auto queued = QV_TRY(queue_send(*runtime, text, request.attachment_paths));
      // Delivered by this send: its failure is the send's.
      if (tools_running) {
        if (auto failed = drain_queued_sends(runtime, queued.id)) return fail(std::move(*failed));
        return SendOutcome{};
      }
      bool still_open;
      {
        std::lock_guard turn(runtime->turn_mutex);
        still_open = runtime->turn.turn_open;
      }
      if (!still_open) {
        if (auto failed = drain_queued_sends(runtime, queued.id)) return fail(std::move(*failed));
      }
      return SendOutcome{std::nullopt, std::move(queued)};
    }
    QV_TRY_VOID(deliver_prompt(runtime, generation, snapshot(runtime->cwd), text,
                               request.attachment_paths));
    return SendOutcome{};
  }

  QV_TRY_VOID(update_row_settings(*options_.index, request.session_id, wanted));
  auto current = QV_TRY(options_.index->find_session_item(request.session_id));
  const store::SessionIndexItem& start_row = current ? *current : *row;
  const bool rebuilt = start_row.worktree_removed;
  if (rebuilt) QV_TRY_VOID(rebuild_removed_worktree(start_row));
  auto baseline = snapshot(start_row.cwd);
  runtime = QV_TRY(start_runtime(start_row, false));
  QV_TRY_VOID(deliver_send(runtime, generation));
  if (rebuilt) QV_TRY_VOID(store::clear_worktree_removed(*options_.index, request.session_id));
  QV_TRY_VOID(
      deliver_prompt(runtime, generation, std::move(baseline), text, request.attachment_paths));
  return SendOutcome{};
}

Result<SendOutcome> SessionManager::send_to_new_session(const SendRequest& request,
                                                        const AgentSettings& wanted,
                                                        std::uint64_t generation) {
  const std::string& text = request.prompt;
  if (options_.agent_available && !options_.agent_available(request.harness)) {
    auto hint = request.harness.is_pi() ? kPiInstallHint : std::string_view();
    return fail(fmt::format("{} isn't installed. Install it with `{}`, then send again.",
                            request.harness.is_pi() ? "pi" : request.harness.text(), hint));
  }
  const bool sandboxed = request.harness.is_pi_sandbox();
  if (sandboxed && !options_.prepare_sandbox) return fail(std::string(kNoSandboxHere));
  if (sandboxed && request.permission_mode != store::PermissionMode::kBypassPermissions)
    return fail(std::string(kSandboxAutonomyOnly));
  if (sandboxed && request.checkout) return fail(std::string(kCheckoutSandbox));
  auto existing = QV_TRY(options_.index->find_session_item(request.session_id));
  if (existing) return fail("a session with this id exists already");
  auto place =
      QV_TRY(plan_session_place(PlaceRequest{request.cwd, request.branch, request.use_worktree,
                                             request.worktree_name, request.checkout},
                                *options_.index, options_.worktree_names));
  if (sandboxed) {
    if (place.worktree_name) return fail(std::string(kSandboxOwnWorkspace));
    // Refused before the copy or the session is made, so nothing is left behind.
    if (request.model.empty()) return fail(std::string(harness::kCloudNeedsModel));
    // The agent works in the sandbox's private copy of the project.
    place.agent_dir =
        QV_TRY(options_.prepare_sandbox(request.session_id, request.cwd, request.start_commit));
  }
  auto runtime = QV_TRY(take_prepared_draft(request, wanted, place));
  QV_TRY_VOID(make_session_worktree(request.cwd, place));
  auto created = create_session(request, wanted, place);
  if (!created) {
    roll_back_session_worktree(request.cwd, place);
    return fail(std::move(created.error()));
  }
  auto row = std::move(*created);
  if (runtime) runtime->draft = false;
  if (options_.start_title && !sandboxed) options_.start_title(row, text);
  auto baseline = snapshot(row.cwd);
  if (!runtime) {
    auto started = start_runtime(row, true);
    if (!started) {
      record_failed_start(row, text, started.error());
      return fail(std::move(started.error()));
    }
    runtime = *started;
    QV_TRY_VOID(deliver_send(runtime, generation));
  }
  QV_TRY_VOID(
      deliver_prompt(runtime, generation, std::move(baseline), text, request.attachment_paths));
  auto reply = QV_TRY(snapshot_of(request.session_id));
  // A short turn may already be folded while its status is still being
  // written: the reply says what the session announced, never a stale "idle".
  {
    std::lock_guard turn(runtime->turn_mutex);
    if (runtime->turn.announced != store::SessionStatus::Idle)
      reply["status"] = std::string(store::session_status_name(runtime->turn.announced));
  }
  return SendOutcome{std::move(reply), std::nullopt};
}

// ---- preparing ------------------------------------------------------------

Result<void> SessionManager::start_session_agent(
    const store::SessionIndexItem& row, std::uint64_t generation,
    const std::function<void(const Error&)>& start_failed) {
  auto runtime = start_runtime(row, false);
  if (!runtime) {
    if (start_failed) start_failed(runtime.error());
    return fail(runtime.error());
  }
  return deliver_send(*runtime, generation);
}

Result<bool> SessionManager::prepare_session(const PrepareRequest& request) {
  std::shared_lock gate(workspace_gate_);
  auto lock_handle = session_lock(request.session_id);
  std::unique_lock session(*lock_handle, std::try_to_lock);
  if (!session.owns_lock()) return false;
  auto fence = check_send_fence(request.session_id);
  if (fence.closed) return fail(std::string(kTaskClosed));
  if (find_runtime(request.session_id)) return false;
  if (retiring_count(request.session_id) > 0) return false;
  if (options_.workflow_holds_chat && options_.workflow_holds_chat(request.session_id))
    return false;
  auto row = QV_TRY(options_.index->find_session_item(request.session_id));
  const bool draft = !row;
  if (draft) {
    if (!request.draft_project) return false;
    if (options_.agent_available && !options_.agent_available(events::HarnessKind::pi()))
      return false;
  } else if (!row->harness.is_pi() || row->fork_from || row->archived) {
    return false;
  }
  const std::string cwd = draft ? *request.draft_project : row->cwd;
  std::error_code error;
  if (!std::filesystem::is_directory(cwd, error) || error) return false;

  const AgentSettings wanted =
      QV_TRY(settings_for(request.model, request.effort, request.permission_mode, request.fast));
  // The agent would run with another fast setting than the row's.
  if (!draft && wanted.fast != row->fast) return false;

  std::optional<std::string> previous;
  {
    std::lock_guard slot(prepared_mutex_);
    if (prepared_ && *prepared_ != request.session_id)
      previous = std::exchange(prepared_, std::nullopt);
  }
  if (previous) stop_unused_prepared(*previous);

  // The agent runs with the composer's settings; the row keeps its own
  // until a send stores them. A draft's agent starts as a new session's.
  store::SessionIndexItem start_row;
  if (draft) {
    start_row.session_id = request.session_id;
    start_row.harness = events::HarnessKind::pi();
    start_row.cwd = start_row.project_path = cwd;
  } else {
    start_row = store::clone_session_item(*row);
  }
  start_row.model = wanted.model;
  start_row.effort = wanted.thinking;
  start_row.permission_mode = wanted.permission_mode;
  start_row.fast = wanted.fast;
  auto runtime = QV_TRY(start_runtime(start_row, draft));
  runtime->draft = draft;
  QV_TRY_VOID(deliver_send(runtime, fence.generation));
  std::lock_guard slot(prepared_mutex_);
  prepared_ = request.session_id;
  return true;
}

// The agent prepared for the draft of a new session, when the send that
// opens it wants it where and as it was started; any other agent of the
// session is stopped. The caller holds the session's lock.
Result<std::shared_ptr<SessionManager::Runtime>> SessionManager::take_prepared_draft(
    const SendRequest& request, const AgentSettings& wanted, const SessionPlace& place) {
  auto runtime = find_runtime(request.session_id);
  if (!runtime) return runtime;
  const bool fits = runtime->draft && request.harness.is_pi() && runtime->settings == wanted &&
                    runtime->cwd == place.agent_dir && !runtime->agent->exited();
  if (fits) return runtime;
  QV_TRY_VOID(retire_session(take_runtime(request.session_id)));
  return std::shared_ptr<Runtime>();
}

// The previously prepared agent is stopped only when nothing ever used it:
// no turn, no busy subagent or job, no queued prompt.
void SessionManager::stop_unused_prepared(const std::string& session_id) {
  auto lock_handle = session_lock(session_id);
  std::unique_lock session(*lock_handle, std::try_to_lock);
  if (!session.owns_lock()) return;
  std::shared_ptr<Runtime> taken;
  {
    std::lock_guard lock(mutex_);
    auto found = runtimes_.find(session_id);
    if (found == runtimes_.end()) return;
    auto& runtime = *found->second;
    std::unique_lock turn(runtime.turn_mutex, std::try_to_lock);
    if (!turn.owns_lock() || runtime.turn.busy()) return;
    std::unique_lock queue(runtime.queue_mutex, std::try_to_lock);
    if (!queue.owns_lock() || !runtime.queue.empty()) return;
    runtime.stop_requested = true;
    taken = std::move(found->second);
    runtimes_.erase(found);
  }
  if (auto retired = retire_session(taken); !retired)
    log::warn(kSessionLogTarget, "session {}: stopping its unused prepared pi needs a retry: {}",
              session_id, retired.error().chain());
}

// A managed worktree removed by the user is made again from the default
// start when the agent's directory is gone.
Result<void> SessionManager::rebuild_removed_worktree(const store::SessionIndexItem& row) {
  if (!row.worktree_name || !options_.rebuild_worktree) return ok();
  std::error_code error;
  if (std::filesystem::exists(row.cwd, error) && !error) return ok();
  return options_.rebuild_worktree(row.project_path, *row.worktree_name);
}

Result<std::optional<ordered_json>> session_with_events(store::SessionIndexStore& index,
                                                        events::SessionLogs& logs,
                                                        std::string_view session_id) {
  auto row = QV_TRY(index.find_session_item(session_id));
  if (!row) return std::optional<ordered_json>();
  auto snapshot = json::to_tree(*row);
  auto& shown = snapshot["events"] = ordered_json::array();
  QV_TRY_VOID(store::for_each_session_event(logs, session_id,
                                            [&](events::AgentEvent& event, const events::LogLine&) {
                                              if (store::keep_event_for_view(event))
                                                shown.push_back(json::to_tree(event));
                                            }));
  return std::optional<ordered_json>(std::move(snapshot));
}

namespace {
std::mutex application_mutex;
std::weak_ptr<SessionManager> application;  // guarded by application_mutex
}  // namespace

// The kinds the interface sees live but the log never keeps.
bool is_stored_event(const events::AgentEvent& event) {
  return std::visit(
      [](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, payload::Delta> ||
                      std::is_same_v<P, payload::UsageUpdate> ||
                      std::is_same_v<P, payload::ContextBreakdown> ||
                      std::is_same_v<P, payload::PermissionRequested> ||
                      std::is_same_v<P, payload::QuestionsAsked> ||
                      std::is_same_v<P, payload::PermissionDecided> ||
                      std::is_same_v<P, payload::ModelRequestStarted>) {
          return false;
        } else if constexpr (std::is_same_v<P, payload::ExecutionTrace>) {
          return !(p.data.is_object() && p.data.value("kind", "") == "text" &&
                   p.data.value("streaming", false) == true);
        } else {
          return true;
        }
      },
      event.payload);
}

bool is_duplicate_web_prompt(events::SessionLogs& logs, std::string_view session_id,
                             const events::AgentEvent& event) {
  auto* message = std::get_if<payload::UserMessage>(&event.payload);
  if (!message || !message->client_message_id || !message->web) return false;
  bool seen = false;
  auto read = store::for_each_session_event(
      logs, session_id, [&](events::AgentEvent& earlier, const events::LogLine&) {
        auto* prompt = std::get_if<payload::UserMessage>(&earlier.payload);
        seen = seen || (prompt && prompt->client_message_id == message->client_message_id);
      });
  if (!read) {
    log::warn(kSessionLogTarget, "web prompt: the log could not be read for duplicates: {}",
              read.error().chain());
    return false;
  }
  return seen;
}

void set_application_manager(const std::shared_ptr<SessionManager>& manager) {
  std::lock_guard lock(application_mutex);
  application = manager;
}

std::shared_ptr<SessionManager> application_manager() {
  std::lock_guard lock(application_mutex);
  return application.lock();
}

}  // namespace quorvel::session
