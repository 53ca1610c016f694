// Rewinding the last turn of a session, so that the user can edit or retry
// the last prompt: the last "user_message" and every later event leave the
// event log (rewind requests recorded after it stay), and the agent's own
// conversation gets one "quorvel-rewind" entry that moves its current
// position back to before that prompt; it is never shortened. A sandboxed
// session's conversation lives with its sandbox, so its log gets a
// "sandbox_rewind_requested" event for the sandboxed agent instead. Nothing
// is lost: the old log is copied into "context/{id}/rewinds" first, and the
// kept lines are written back byte for byte, so events this version cannot
// read whole survive.
//
// Also here: `keep_event_for_view`, the filter through which stored events
// reach the interface, and `forget_session_log_state`.
//
// Threads: `rewind_session_log` blocks on files, the session's lock and the
// agent's stop; call it from a worker thread. It holds the session's own
// lock throughout and the log's lock while the log is replaced, so no append
// lands in a log that is being replaced. The pure functions may be called
// from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "events/agent_event.h"
#include "events/session_log.h"
#include "store/session_index.h"
#include "store/session_index_item.h"

namespace quorvel::store {

inline constexpr std::string_view kRewindCustomType = "quorvel-rewind";
inline constexpr std::string_view kRewindReason = "edit-last-prompt";
inline constexpr std::string_view kQueuedPromptsRefusal =
    "Send or cancel queued prompts before editing this turn";
inline constexpr std::string_view kConversationChanged =
    "The conversation changed. Edit the current last prompt instead.";
inline constexpr std::string_view kSessionNotFound = "session not found";

// "Editing or retrying ... would end {} still running in it. ...", naming a
// named subagent, a background job or both.
std::string live_work_refusal(bool named_subagent, bool background_job);

// What a live session still has going on.
struct LiveSessionWork {
  std::size_t queued_prompts = 0;
  std::size_t named_subagents = 0;
  std::size_t background_jobs = 0;
};

// What the rewind needs of the session manager.
class RewindSessions {
 public:
  virtual ~RewindSessions() = default;
  // The session's own lock, made on first use; the rewind holds it throughout.
  virtual std::shared_ptr<std::mutex> session_lock_handle(std::string_view session_id) = 0;
  // The live session's work, or none when the session is not live.
  virtual std::optional<LiveSessionWork> live_session_work(std::string_view session_id) = 0;
  // Under one hold of the registry: when the session is live, calls `check`
  // with its work and, if that passes, removes its entry and gives the action
  // that retires it. Gives none when the session is not live; `check`'s error
  // is given unchanged and then nothing is removed.
  using RetireEntry = std::function<Result<void>()>;
  virtual Result<std::optional<RetireEntry>> remove_live_session(
      std::string_view session_id,
      const std::function<Result<void>(const LiveSessionWork&)>& check) = 0;
  // Stops the session's agent, if it runs, and waits for its event writer.
  virtual Result<void> stop_session_agent(std::string_view session_id) = 0;
};

struct RewindServices {
  RewindSessions& sessions;
  SessionIndexStore& index;
  events::SessionLogs& logs;
  // The application data directory ("context/{id}/rewinds" lies in it).
  std::function<Result<std::filesystem::path>()> data_dir = nullptr;
  // The agent's own conversation file; by default `events::pi_session_dir`.
  std::function<Result<std::filesystem::path>(std::string_view session_id)> native_path = nullptr;
};

// The session's row and its events after the rewind, as the interface is
// shown them (`keep_event_for_view`).
struct RewoundSession {
  SessionIndexItem row;
  std::vector<events::AgentEvent> events;
};

// The body of `rewind_last_turn`. `message_id`, when given, must be the `id`
// of the log's last "user_message"; the rewind refuses otherwise, as it does
// while the live session has queued prompts, a named subagent or a
// background job. Ends with the session's status "idle".
Result<RewoundSession> rewind_session_log(const RewindServices& services,
                                          std::string_view session_id,
                                          std::optional<std::string_view> message_id);

// The positions kept by a rewind: everything before the last "user_message",
// then the later "sandbox_rewind_requested" events. All of them when there
// is no "user_message".
std::vector<std::size_t> positions_kept_at_last_prompt(std::span<const events::AgentEvent> events);
std::vector<events::AgentEvent> cut_events_at_last_prompt(
    std::span<const events::AgentEvent> events);

// The SHA-256 of "rewind:{session}:{event id}" in lower-case hex.
std::string rewind_request_id(std::string_view session_id, std::string_view prompt_event_id);

// The native conversation moved back to before its last user message (the
// one carrying `client_message_id` when that is given), by one appended
// entry; unchanged when that message cannot be found on the current branch
// or when the entry of `request_id` is there already.
std::string rewind_native_conversation(std::string_view content,
                                       const std::optional<std::string>& client_message_id,
                                       const std::optional<std::string>& request_id);

// Whether the interface is shown the event: streaming text traces are not.
// Trims a tool result's structured "content" array in place, and the
// structured copies of its text ("structuredContent", or its "output").
bool keep_event_for_view(events::AgentEvent& event);

// Drops the session's open log, append state and cached summary and raises
// its log generation; the next use starts afresh from the file.
void forget_session_log_state(events::SessionLogs& logs, std::string_view session_id);
void forget_session_log_state(std::string_view session_id);

}  // namespace quorvel::store
