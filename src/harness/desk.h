// The desk: where a session's open dialogs (questions and permission cards
// of its running `pi`) wait for the user, with what answering them needs:
// the child's connection, the session's event sequence and its event sink.
// A process-wide registry maps each session id to its current desk; a newer
// child of the session replaces the desk, and the end of a child's loop
// closes and removes only its own.
//
// One mutex guards the pending dialogs together with the closed flag, so a
// dialog is registered only while the desk is open, and closing drains every
// dialog that was ever registered: nothing is left that nobody can answer.
//
// Threads: every member and function may be called from any thread. Lock
// order: a caller's own lock (the permission origins) may be held while a
// desk's lock is taken, never the other way round; the registry lock is never
// held together with a desk's lock. Events are sent outside every lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "events/agent_event.h"
#include "harness/pi_connection.h"
#include "permissions/card.h"
#include "permissions/rules_file.h"

namespace quorvel::harness {

inline constexpr std::string_view kDialogEnded = "Ended";
inline constexpr std::string_view kDialogCancelled = "Cancelled";
inline constexpr std::string_view kDialogStopped = "Stopped";

// One open dialog. `options` holds a permission card's choices, with the
// grant each carries; a question has none.
struct PendingDialog {
  std::string tool_use_id;
  std::string method;
  std::vector<permissions::DialogOption> options;
  // The subject the intake judge logged the card's command under, if judged.
  std::optional<std::string> judgement_subject = std::nullopt;
  // Run when the user allows the card, before `pi` hears the answer.
  std::function<void()> on_allowed = nullptr;
  // The event that showed the dialog, for a page that was not there to see
  // it (`Desk::show_dialog`).
  std::optional<events::AgentEvent> shown = std::nullopt;
};

// What the workflow intake is told of judged cards, so that the user's answer
// is logged against the judgement: a card posted with a subject, its answer
// (the value sent to `pi`), and its removal without one. `posted` and
// `withdrawn` run under the desk's lock and must only update a map.
struct JudgedCardHooks {
  std::function<void(const std::string& request_id, const std::string& subject)> posted;
  std::function<void(const std::string& request_id, std::string_view answer)> answered;
  std::function<void(const std::string& request_id)> withdrawn;
};
// Process-wide; the application sets them once at start.
void set_judged_card_hooks(JudgedCardHooks hooks);

using AgentEventSink = std::function<void(events::AgentEvent event)>;

struct DeskInputs {
  std::string session_id;
  std::shared_ptr<PiConnection> connection;
  // The session's agent events (stored and emitted by the session).
  AgentEventSink on_agent_event;
  std::shared_ptr<std::atomic<std::uint64_t>> sequence;
  // The session's permission context, for the grants that card answers write.
  std::optional<permissions::PermissionContext> permissions;
  // The session's handling of an event whose failure to be stored or
  // emitted the caller must hear; `on_agent_event` stands in when null.
  std::function<Result<void>(events::AgentEvent event)> record_event = nullptr;
};

class Desk {
 public:
  explicit Desk(DeskInputs inputs);
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  const std::string& session_id() const { return inputs_.session_id; }
  const std::shared_ptr<PiConnection>& connection() const { return inputs_.connection; }
  const std::optional<permissions::PermissionContext>& permissions() const {
    return inputs_.permissions;
  }

  // Registers the dialog under the request id (replacing one there); false,
  // and nothing registered, once the desk is closed.
  bool register_pending_dialog(const std::string& request_id, PendingDialog record);
  bool is_pending(std::string_view request_id) const;
  std::optional<PendingDialog> take_pending(std::string_view request_id);
  // Takes the dialog out for an answer, under one lock with the closed flag:
  // fails with "that pi session is no longer running" once closed, with "no
  // pending permission request {}" when nothing waits under the id, and with
  // `check`'s error (the dialog then stays) when `check` refuses it.
  Result<PendingDialog> take_for_answer(
      std::string_view request_id, const std::function<Result<void>(const PendingDialog&)>& check);
  bool closed() const;
  std::size_t pending_count() const;
  // The same, without waiting: none while someone else holds the dialogs.
  std::optional<std::size_t> try_pending_count() const;

  // Marks the desk closed and retires every open dialog with "Ended".
  void close();
  // Takes every open dialog out and retires each with the outcome ("Stopped"
  // when the user stops the turn).
  void retire_all(std::string_view outcome);
  // Takes every open dialog out, in request-id order, without retiring them.
  std::vector<std::pair<std::string, PendingDialog>> drain_open_dialogs();
  // Set when the user stopped a turn of this desk's child.
  void request_stop() { stop_requested_.store(true); }
  bool stop_requested() const { return stop_requested_.load(); }
  // A dialog the extension withdrew: retired with "Cancelled" when open.
  bool cancel_pending_permission(std::string_view request_id);
  // Tells the interface the dialog was settled without the user (a
  // "permission_decided" that denies, automatic). Nothing goes to `pi`.
  void retire_dialog(const std::string& request_id, const PendingDialog& record,
                     std::string_view outcome);

  // Sends the event that shows an open dialog ("permission_requested" or
  // "questions_asked"), kept with the dialog while it stays open.
  void show_dialog(const std::string& request_id, events::AgentEventPayload payload);
  // The events that showed the dialogs still open, in the order shown.
  std::vector<events::AgentEvent> shown_dialogs() const;

  // A new event of the session: fresh id, the next sequence number, now.
  events::AgentEvent new_event(events::AgentEventPayload payload) const;
  void send_event(events::AgentEventPayload payload) const;
  // Fails when the event could not be stored or emitted.
  Result<void> record_event(events::AgentEventPayload payload) const;

 private:
  DeskInputs inputs_;
  mutable std::mutex mutex_;
  bool closed_ = false;  // guarded by mutex_
  std::atomic<bool> stop_requested_{false};
  std::map<std::string, PendingDialog, std::less<>> pending_;  // guarded by mutex_
};

// The answer line {"type":"extension_ui_response","id":...,"value":...}.
pi::JsonValue extension_ui_response_line(std::string_view request_id, std::string_view value);

// The registry. `register_desk` gives the desk's generation (1, 2, ...
// across the process).
std::uint64_t register_desk(std::shared_ptr<Desk> desk);
std::shared_ptr<Desk> lookup_desk(std::string_view session_id);
std::shared_ptr<Desk> current_desk(std::string_view session_id, std::uint64_t generation);
void remove_desk(std::string_view session_id, std::uint64_t generation);
// The events that showed the dialogs open on every desk, by session id and
// then in the order shown: what a page that has just been loaded missed.
std::vector<events::AgentEvent> open_dialog_events();

inline constexpr std::string_view kDeskClosed = "that pi session is no longer running";
inline constexpr std::string_view kNoPendingPermission = "no pending permission request {}";
inline constexpr std::string_view kNoSuchOption = "request {} offers no option {}";
inline constexpr std::string_view kCardIsNoQuestion =
    "request {} is a permission card; answer it with one of its options";
inline constexpr std::string_view kQuestionIsNoCard =
    "request {} is a question, not a permission card";
// The host notice when an "Always allow" rule could not be stored.
inline constexpr std::string_view kGrantNotSaved =
    "The rule to always allow {} was not saved, so you will be asked again next time: {}";

// The answer line to a question: "cancelled" true without an answer,
// "confirmed" (the answer is exactly "Yes") for a "confirm", else "value".
pi::JsonValue build_question_response(std::string_view method, std::string_view request_id,
                                      const std::optional<std::string>& answer);
// The value a card's answer sends: "Deny" or "Deny: {reason}", or "Allow: "
// with what the user allowed (once, for this session, always).
std::string permission_answer_text(const permissions::DialogOption& option,
                                   const std::optional<std::string>& reason);

// The user's answer to a question: the chosen label or the typed text, or
// none to skip it. Refuses a closed desk and a dialog that is a permission
// card (a question's answer never approves a tool call).
Result<void> answer_question_dialog(std::string_view session_id, std::string_view request_id,
                                    std::optional<std::string> answer);
// The user's choice on a permission card: stores the option's grant (a
// failed "always" write is logged and shown as a host notice), answers `pi`
// and records "permission_decided". Refuses a dialog that is a question.
Result<void> respond_permission_card(std::string_view session_id, std::string_view request_id,
                                     std::string_view option_id,
                                     const std::optional<std::string>& reason = std::nullopt);

}  // namespace quorvel::harness
