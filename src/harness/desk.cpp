/*
 * Keeps the dialogs each session has open and turns a user's choice into a line for `pi` and a
 * decision event. A process-wide registry maps a session id to its current desk and a generation
 * number. A dialog is registered, shown, and later leaves the pending map by being answered,
 * cancelled, drained or closed. It leaves under the desk's lock, so when an answer and a cancel
 * race, one gets the record and the other finds nothing. Events, lines to `pi` and grant writes
 * follow after that lock is released.
 */
#include "harness/desk.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "harness/agent_lines.h"
#include "harness/log_targets.h"
#include "permissions/grants.h"
#include "permissions/rule.h"

namespace quorvel::harness {
namespace {

// Each slot pairs a desk with the generation it was registered under; the mutex guards the counter
// and the map. std::less<> lets a string_view be looked up without building a string.
struct Registry {
  std::mutex mutex;
  std::uint64_t next_generation = 1;
  std::map<std::string, std::pair<std::uint64_t, std::shared_ptr<Desk>>, std::less<>> desks;
};

// Allocated once and not destroyed, so threads still running while the process exits find a live
// mutex.
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

// The hooks are shared by the desks of all sessions, so they have a lock of their own.
struct CardHooks {
  std::mutex mutex;
  JudgedCardHooks hooks;
};

CardHooks& card_hooks() {
  static CardHooks* instance = new CardHooks();
  return *instance;
}

// Returns a copy, so the hooks run without this lock held. A call that copied the old hooks may
// still be running them after set_judged_card_hooks has returned.
JudgedCardHooks judged_card_hooks() {
  std::lock_guard lock(card_hooks().mutex);
  return card_hooks().hooks;
}

// Dialogs without a judgement subject are not reported. Callers hold the desk's lock, so a card's
// posted hook has finished before another thread can take that card; the hook must not call back
// into the desk's locking methods.
void card_posted(const std::string& request_id, const PendingDialog& record) {
  if (!record.judgement_subject) return;
  if (auto hooks = judged_card_hooks(); hooks.posted)
    hooks.posted(request_id, *record.judgement_subject);
}

// Reports a card that left without an answer. take_for_answer does not call this;
// respond_permission_card runs the answered hook instead.
void card_withdrawn(const std::string& request_id, const PendingDialog& record) {
  if (!record.judgement_subject) return;
  if (auto hooks = judged_card_hooks(); hooks.withdrawn) hooks.withdrawn(request_id);
}

// The shared pointer keeps the desk alive for the caller, but the desk may still be closed
// meanwhile, so take_for_answer tests for that again.
Result<std::shared_ptr<Desk>> open_desk(std::string_view session_id) {
  auto desk = lookup_desk(session_id);
  if (!desk) return fail(std::string(kDeskClosed));
  return desk;
}

// The pointer leads into the given dialog and is valid only as long as its options stay in place.
const permissions::DialogOption* find_option(const PendingDialog& dialog,
                                             std::string_view option_id) {
  for (const auto& option : dialog.options) {
    if (option.id == option_id) return &option;
  }
  return nullptr;
}

}  // namespace

Desk::Desk(DeskInputs inputs) : inputs_(std::move(inputs)) {
  // After this the counter is never null, which new_event relies on. A counter passed in by the
  // caller is kept, so its numbering carries on.
  if (!inputs_.sequence) inputs_.sequence = std::make_shared<std::atomic<std::uint64_t>>(0);
}

bool Desk::register_pending_dialog(const std::string& request_id, PendingDialog record) {
  std::lock_guard lock(mutex_);
  // A false result means the dialog was not kept and no hook ran, so the caller must not expect an
  // answer through this desk.
  if (closed_) return false;
  card_posted(request_id, record);
  pending_.insert_or_assign(request_id, std::move(record));
  return true;
}

bool Desk::is_pending(std::string_view request_id) const {
  std::lock_guard lock(mutex_);
  return pending_.find(request_id) != pending_.end();
}

// Whoever gets the record owns the dialog's outcome; a second call for the same id returns
// nullopt.
std::optional<PendingDialog> Desk::take_pending(std::string_view request_id) {
  std::lock_guard lock(mutex_);
  auto found = pending_.find(request_id);
  if (found == pending_.end()) return std::nullopt;
  PendingDialog record = std::move(found->second);
  pending_.erase(found);
  card_withdrawn(std::string(request_id), record);
  return record;
}

Result<PendingDialog> Desk::take_for_answer(
    std::string_view request_id, const std::function<Result<void>(const PendingDialog&)>& check) {
  std::lock_guard lock(mutex_);
  if (closed_) return fail(std::string(kDeskClosed));
  auto found = pending_.find(request_id);
  if (found == pending_.end()) {
    return fail(fmt::format(fmt::runtime(kNoPendingPermission), request_id));
  }
  // The check runs under the lock and before the erase. When it refuses, for example because of an
  // unknown option, the dialog stays pending and can be answered again. It must not call the
  // desk's locking methods.
  QV_TRY_VOID(check(found->second));
  PendingDialog record = std::move(found->second);
  pending_.erase(found);
  return record;
}

bool Desk::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Desk::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

// Does not wait: nullopt means the lock was busy, which is different from a count of 0.
std::optional<std::size_t> Desk::try_pending_count() const {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return pending_.size();
}

void Desk::close() {
  std::map<std::string, PendingDialog, std::less<>> open;
  {
    std::lock_guard lock(mutex_);
    // Closing and emptying happen under one lock, so no dialog can be registered in between and
    // left behind. A second close finds an empty map and sends nothing.
    closed_ = true;
    open.swap(pending_);
    for (const auto& [id, record] : open) card_withdrawn(id, record);
  }
  // Sent after the lock is released, because the event callback is outside code and may ask the
  // desk something.
  for (const auto& [id, record] : open) retire_dialog(id, record, kDialogEnded);
}

// Unlike close, this leaves the desk open for new dialogs.
void Desk::retire_all(std::string_view outcome) {
  for (const auto& [id, record] : drain_open_dialogs()) retire_dialog(id, record, outcome);
}

// Empties the map in one step and hands the records over in order of request id. No decision event
// is sent here; that is left to the caller.
std::vector<std::pair<std::string, PendingDialog>> Desk::drain_open_dialogs() {
  std::map<std::string, PendingDialog, std::less<>> open;
  {
    std::lock_guard lock(mutex_);
    open.swap(pending_);
    for (const auto& [id, record] : open) card_withdrawn(id, record);
  }
  std::vector<std::pair<std::string, PendingDialog>> taken;
  taken.reserve(open.size());
  for (auto& [id, record] : open) taken.emplace_back(id, std::move(record));
  return taken;
}

// False means the dialog was already answered or withdrawn, and then no event is sent.
bool Desk::cancel_pending_permission(std::string_view request_id) {
  auto record = take_pending(request_id);
  if (!record) return false;
  retire_dialog(std::string(request_id), *record, kDialogCancelled);
  return true;
}

// Whatever the reason, a dialog that ends without the user is recorded as an automatic Deny; the
// outcome text becomes its label.
void Desk::retire_dialog(const std::string& request_id, const PendingDialog& record,
                         std::string_view outcome) {
  send_event(events::payload::PermissionDecided{.request_id = request_id,
                                                .tool_use_id = record.tool_use_id,
                                                .behavior = events::PermissionBehavior::Deny,
                                                .label = std::string(outcome),
                                                .automatic = true});
}

events::AgentEvent Desk::new_event(events::AgentEventPayload payload) const {
  auto event =
      events::make_agent_event(inputs_.session_id, events::HarnessKind::pi(), std::move(payload));
  // fetch_add returns the value before the addition, so a fresh counter numbers its events 0, 1,
  // 2. The step is atomic, so threads sharing the counter get different numbers.
  event.seq = inputs_.sequence->fetch_add(1);
  return event;
}

void Desk::show_dialog(const std::string& request_id, events::AgentEventPayload payload) {
  auto event = new_event(std::move(payload));
  {
    std::lock_guard lock(mutex_);
    // The copy is kept so that shown_dialogs can return the same event later, with its original
    // seq. If the id is not pending, nothing is kept, but the event still goes out.
    if (auto found = pending_.find(request_id); found != pending_.end())
      found->second.shown = event;
  }
  if (inputs_.on_agent_event) inputs_.on_agent_event(std::move(event));
}

std::vector<events::AgentEvent> Desk::shown_dialogs() const {
  std::vector<events::AgentEvent> shown;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, dialog] : pending_)
      if (dialog.shown) shown.push_back(*dialog.shown);
  }
  // The map is ordered by request id, not by time: "a" with seq 7 and "b" with seq 3 come back as
  // b, a.
  std::ranges::sort(shown, {}, &events::AgentEvent::seq);
  return shown;
}

void Desk::send_event(events::AgentEventPayload payload) const {
  if (inputs_.on_agent_event) inputs_.on_agent_event(new_event(std::move(payload)));
}

// With a recording callback, its failure reaches the caller. Without one the event goes the
// ordinary way and the result is success.
Result<void> Desk::record_event(events::AgentEventPayload payload) const {
  if (inputs_.record_event) return inputs_.record_event(new_event(std::move(payload)));
  send_event(std::move(payload));
  return ok();
}

void set_judged_card_hooks(JudgedCardHooks hooks) {
  std::lock_guard lock(card_hooks().mutex);
  card_hooks().hooks = std::move(hooks);
}

pi::JsonValue extension_ui_response_line(std::string_view request_id, std::string_view value) {
  return {{"id", request_id}, {"type", "extension_ui_response"}, {"value", value}};
}

std::uint64_t register_desk(std::shared_ptr<Desk> desk) {
  auto& shared = registry();
  // Declared before the lock guard, so it is destroyed after the unlock: if this was the last
  // reference, the old desk's destructor runs without the registry's lock.
  std::shared_ptr<Desk> replaced;
  std::lock_guard lock(shared.mutex);
  // Each registration gets a new number. If a session's desk has 1 and its replacement gets 2, a
  // late remove_desk with 1 leaves the replacement alone.
  const std::uint64_t generation = shared.next_generation++;
  auto& slot = shared.desks[desk->session_id()];
  replaced = std::exchange(slot.second, std::move(desk));
  slot.first = generation;
  return generation;
}

std::shared_ptr<Desk> lookup_desk(std::string_view session_id) {
  auto& shared = registry();
  std::lock_guard lock(shared.mutex);
  auto found = shared.desks.find(session_id);
  return found == shared.desks.end() ? nullptr : found->second.second;
}

// Returns null once the session has a newer desk, so work begun for an old one does not reach its
// successor.
std::shared_ptr<Desk> current_desk(std::string_view session_id, std::uint64_t generation) {
  auto& shared = registry();
  std::lock_guard lock(shared.mutex);
  auto found = shared.desks.find(session_id);
  if (found == shared.desks.end() || found->second.first != generation) return nullptr;
  return found->second.second;
}

void remove_desk(std::string_view session_id, std::uint64_t generation) {
  // Outlives the lock guard for the same reason as in register_desk.
  std::shared_ptr<Desk> removed;
  auto& shared = registry();
  std::lock_guard lock(shared.mutex);
  auto found = shared.desks.find(session_id);
  if (found == shared.desks.end() || found->second.first != generation) return;
  removed = std::move(found->second.second);
  shared.desks.erase(found);
}

std::vector<events::AgentEvent> open_dialog_events() {
  // The desks are collected first and asked afterwards, so the registry's lock is not held while
  // each desk's lock is taken. The events are in seq order within a desk; across desks they follow
  // the session ids.
  std::vector<std::shared_ptr<Desk>> desks;
  {
    auto& shared = registry();
    std::lock_guard lock(shared.mutex);
    for (const auto& [id, slot] : shared.desks) desks.push_back(slot.second);
  }
  std::vector<events::AgentEvent> events;
  for (const auto& desk : desks)
    for (auto& event : desk->shown_dialogs()) events.push_back(std::move(event));
  return events;
}

// No answer means the question was skipped and is sent as cancelled. For "confirm" just the exact
// text "Yes" confirms; "yes" gives false. Other methods pass the text on unchanged.
pi::JsonValue build_question_response(std::string_view method, std::string_view request_id,
                                      const std::optional<std::string>& answer) {
  pi::JsonValue line = {{"id", request_id}, {"type", "extension_ui_response"}};
  if (!answer) {
    line["cancelled"] = true;
  } else if (method == "confirm") {
    line["confirmed"] = *answer == "Yes";
  } else {
    line["value"] = *answer;
  }
  return line;
}

// The text `pi` receives for a card. A reason is used for a denial alone: " too risky " gives
// "Deny: too risky", and a blank one gives plain "Deny". An allowing option without a grant covers
// this one call.
std::string permission_answer_text(const permissions::DialogOption& option,
                                   const std::optional<std::string>& reason) {
  if (option.behavior == events::PermissionBehavior::Deny) {
    const std::string_view trimmed = reason ? text::trim(*reason) : std::string_view();
    return trimmed.empty() ? std::string("Deny") : fmt::format("Deny: {}", trimmed);
  }
  if (!option.grant) return "Allow: the user allowed it once";
  const std::string words = permissions::rule_words(option.grant->rule);
  if (option.grant->scope == permissions::GrantScope::kSession) {
    return fmt::format("Allow: the user allowed {} for this session", words);
  }
  return fmt::format("Allow: the user always allows {}", words);
}

Result<void> answer_question_dialog(std::string_view session_id, std::string_view request_id,
                                    std::optional<std::string> answer) {
  auto desk = QV_TRY(open_desk(session_id));
  // A question's answer must never settle a permission card.
  auto record =
      QV_TRY(desk->take_for_answer(request_id, [&](const PendingDialog& dialog) -> Result<void> {
        if (dialog.options.empty()) return ok();
        return fail(fmt::format(fmt::runtime(kCardIsNoQuestion), request_id));
      }));
  // The dialog has left the pending map by now, so if sending fails, the same request cannot be
  // answered a second time.
  QV_TRY_VOID(pi::send_pi_line(desk->connection()->rpc(),
                               build_question_response(record.method, request_id, answer)));
  // As for a card: the answer is with `pi`, but an event that did not go
  // out is still the command's failure.
  return desk->record_event(
      events::payload::PermissionDecided{.request_id = std::string(request_id),
                                         .tool_use_id = record.tool_use_id,
                                         .behavior = events::PermissionBehavior::Allow,
                                         .label = answer ? "Answered" : "Skipped",
                                         .automatic = false});
}

Result<void> respond_permission_card(std::string_view session_id, std::string_view request_id,
                                     std::string_view option_id,
                                     const std::optional<std::string>& reason) {
  auto desk = QV_TRY(open_desk(session_id));
  auto record =
      QV_TRY(desk->take_for_answer(request_id, [&](const PendingDialog& dialog) -> Result<void> {
        // Empty options mark a question and filled ones a card; the test mirrors the one in
        // answer_question_dialog, so each command settles its own sort.
        if (dialog.options.empty()) {
          return fail(fmt::format(fmt::runtime(kQuestionIsNoCard), request_id));
        }
        if (!find_option(dialog, option_id)) {
          return fail(fmt::format(fmt::runtime(kNoSuchOption), request_id, option_id));
        }
        return ok();
      }));
  // Cannot be null: the check found this option in the same record under the lock.
  const permissions::DialogOption chosen = *find_option(record, option_id);
  const std::string answer = permission_answer_text(chosen, reason);
  if (record.judgement_subject) {
    if (auto hooks = judged_card_hooks(); hooks.answered)
      hooks.answered(std::string(request_id), answer);
  }
  // Runs for an allowing choice before `pi` is told, so its effects are in place when the agent
  // goes on.
  if (chosen.behavior == events::PermissionBehavior::Allow && record.on_allowed)
    record.on_allowed();
  // The grant is stored first, so the agent's very next call sees the rule.
  if (chosen.grant && desk->permissions()) {
    // A grant that cannot be stored does not stop the answer: the user gets a notice and the
    // allowed call still goes ahead.
    if (auto written = permissions::record_grant(*desk->permissions(), *chosen.grant); !written) {
      log::warn(kDeskLogTarget, "[pi] a permission grant could not be written: {}",
                written.error().chain());
      desk->send_event(events::payload::HostNotice{
          fmt::format(fmt::runtime(kGrantNotSaved), permissions::rule_words(chosen.grant->rule),
                      written.error().text())});
    }
  }
  QV_TRY_VOID(
      pi::send_pi_line(desk->connection()->rpc(), extension_ui_response_line(request_id, answer)));
  // The answer is with `pi` already; an event that did not go out is still
  // the command's failure.
  return desk->record_event(
      events::payload::PermissionDecided{.request_id = std::string(request_id),
                                         .tool_use_id = record.tool_use_id,
                                         .behavior = chosen.behavior,
                                         .label = chosen.label,
                                         .automatic = false});
}

}  // namespace quorvel::harness
