// The agent's events, on its loop thread: each folded into the turn state,
// stored (unless live-only) and emitted, with its pictures archived and its
// sign-in notices read; what the log could not keep is still shown.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/app_data_dir.h"
#include "base/log.h"
#include "events/context_breakdown_registry.h"
#include "session/log_targets.h"
#include "session/reply_pictures.h"
#include "session/session_manager.h"
#include "session/session_runtime.h"
#include "store/session_events.h"

namespace quorvel::session {

namespace payload = events::payload;

namespace {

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

// Numbers and appends a stored kind, or takes a number for a live-only one,
// then emits it. Emitting fails nothing: the event is kept either way.
Result<events::AgentEvent> SessionManager::store_and_emit(std::string_view session_id,
                                                          events::AgentEvent event, bool stored,
                                                          Unsaved unsaved, Runtime* runtime,
                                                          std::optional<Error>* not_emitted) {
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
    if (auto sent = pi::emit_agent_event(*options_.emitter, event); !sent) {
      log::error(kSessionLogTarget, "[emit err] {}", sent.error().chain());
      if (not_emitted) *not_emitted = std::move(sent.error());
    }
  }
  if (not_kept) return std::unexpected(std::move(*not_kept));
  return event;
}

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

// The session's event handler, on the agent's loop thread: the turn state
// first (so a send racing this event sees the turn as the interface will),
// then the event stored and emitted, then the status, then follow-ups.
Result<void> SessionManager::on_agent_event(const std::shared_ptr<Runtime>& runtime,
                                            events::AgentEvent event) {
  event.harness = runtime->harness;
  if (event.is_top_level() && std::holds_alternative<payload::TurnStarted>(event.payload) &&
      runtime->skip_next_turn_start.exchange(false)) {
    // The resumed turn's start is in the log already: only its status moves.
    std::optional<store::SessionStatus> announce;
    {
      std::lock_guard turn(runtime->turn_mutex);
      announce =
          session_status_transition(runtime->turn, event.payload, options_.clock->monotonic_now());
    }
    if (announce) emit_session_status(runtime->session_id, *announce);
    return ok();
  }
  if (event.is_top_level() && std::holds_alternative<payload::TurnCompleted>(event.payload))
    runtime->skip_next_turn_start = false;
  if (hold_delta(runtime, event)) return ok();
  // Everything else follows the deltas before it.
  flush_delta(*runtime);
  if (auto* notice = std::get_if<payload::SignInNotice>(&event.payload);
      notice && !take_sign_in_notice(runtime->session_id, *notice))
    return ok();
  if (auto* done = std::get_if<payload::TurnCompleted>(&event.payload);
      done && done->sign_in && done->sign_in->cause == events::SignInCause::Expired)
    mark_sign_in(done->sign_in->provider, true);
  if (is_duplicate_web_prompt(runtime->session_id, event)) return ok();
  if (event.is_top_level()) forget_stale_context_breakdown(runtime->session_id, event.payload);
  // The working tree as the turn left it, a subagent's turn too; never the
  // head the agent sent.
  if (auto* done = std::get_if<payload::TurnCompleted>(&event.payload))
    done->head = snapshot(runtime->cwd);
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
  // The sweep's idle clock starts from the turn's end, not from its prompt.
  if (checkpoint && options_.sandbox_turn_ended) options_.sandbox_turn_ended(runtime->session_id);
  const bool turn_end = done && event.is_top_level();
  std::optional<Error> failed;
  if (auto kept = store_and_emit(runtime->session_id, std::move(event), stored, Unsaved::kShown,
                                 runtime.get(), &failed);
      !kept) {
    log::error(kSessionLogTarget, "[write err] {}", kept.error().chain());
    note_unsaved_history(*runtime, kept.error());
    failed = std::move(kept.error());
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
  if (failed) return std::unexpected(std::move(*failed));
  return ok();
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

// The kinds the interface sees live but the log never keeps, and the
// streamed text of an execution trace.
bool is_stored_event(const events::AgentEvent& event) {
  if (events::is_live_only(event.payload)) return false;
  const auto* trace = std::get_if<payload::ExecutionTrace>(&event.payload);
  return !(trace && trace->data.is_object() && trace->data.value("kind", "") == "text" &&
           trace->data.value("streaming", false) == true);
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

}  // namespace quorvel::session
