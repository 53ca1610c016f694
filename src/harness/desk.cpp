#include "harness/desk.h"

#include <fmt/format.h>

#include "base/log.h"
#include "harness/agent_lines.h"
#include "permissions/grants.h"

namespace quorvel::harness {
namespace {

constexpr std::string_view kLogTarget = "qib_lib::harness::pi";

struct Registry {
  std::mutex mutex;
  std::uint64_t next_generation = 1;
  std::map<std::string, std::pair<std::uint64_t, std::shared_ptr<Desk>>, std::less<>> desks;
};

Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

Result<std::shared_ptr<Desk>> open_desk(std::string_view session_id) {
  auto desk = lookup_desk(session_id);
  if (!desk || desk->closed()) return fail(std::string(kDeskClosed));
  return desk;
}

}  // namespace

Desk::Desk(DeskInputs inputs) : inputs_(std::move(inputs)) {
  if (!inputs_.sequence) inputs_.sequence = std::make_shared<std::atomic<std::uint64_t>>(0);
}

bool Desk::register_pending_dialog(const std::string& request_id, PendingDialog record) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  pending_.insert_or_assign(request_id, std::move(record));
  return true;
}

bool Desk::is_pending(std::string_view request_id) const {
  std::lock_guard lock(mutex_);
  return pending_.find(request_id) != pending_.end();
}

std::optional<PendingDialog> Desk::take_pending(std::string_view request_id) {
  std::lock_guard lock(mutex_);
  auto found = pending_.find(request_id);
  if (found == pending_.end()) return std::nullopt;
  PendingDialog record = std::move(found->second);
  pending_.erase(found);
  return record;
}

std::optional<PendingDialog> Desk::take_pending_if(
    std::string_view request_id, const std::function<bool(const PendingDialog&)>& accept) {
  std::lock_guard lock(mutex_);
  auto found = pending_.find(request_id);
  if (found == pending_.end() || !accept(found->second)) return std::nullopt;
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

void Desk::close() {
  std::map<std::string, PendingDialog, std::less<>> open;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    open.swap(pending_);
  }
  for (const auto& [id, record] : open) retire_dialog(id, record, kDialogEnded);
}

void Desk::retire_all(std::string_view outcome) {
  std::map<std::string, PendingDialog, std::less<>> open;
  {
    std::lock_guard lock(mutex_);
    open.swap(pending_);
  }
  for (const auto& [id, record] : open) retire_dialog(id, record, outcome);
}

bool Desk::cancel_pending_permission(std::string_view request_id) {
  auto record = take_pending(request_id);
  if (!record) return false;
  retire_dialog(std::string(request_id), *record, kDialogCancelled);
  return true;
}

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
  event.seq = inputs_.sequence->fetch_add(1);
  return event;
}

void Desk::send_event(events::AgentEventPayload payload) const {
  if (inputs_.on_agent_event) inputs_.on_agent_event(new_event(std::move(payload)));
}

pi::JsonValue extension_ui_response_line(std::string_view request_id, std::string_view value) {
  return {{"id", request_id}, {"type", "extension_ui_response"}, {"value", value}};
}

std::uint64_t register_desk(std::shared_ptr<Desk> desk) {
  auto& shared = registry();
  std::shared_ptr<Desk> replaced;
  std::lock_guard lock(shared.mutex);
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

std::shared_ptr<Desk> current_desk(std::string_view session_id, std::uint64_t generation) {
  auto& shared = registry();
  std::lock_guard lock(shared.mutex);
  auto found = shared.desks.find(session_id);
  if (found == shared.desks.end() || found->second.first != generation) return nullptr;
  return found->second.second;
}

void remove_desk(std::string_view session_id, std::uint64_t generation) {
  std::shared_ptr<Desk> removed;
  auto& shared = registry();
  std::lock_guard lock(shared.mutex);
  auto found = shared.desks.find(session_id);
  if (found == shared.desks.end() || found->second.first != generation) return;
  removed = std::move(found->second.second);
  shared.desks.erase(found);
}

Result<void> answer_question_dialog(std::string_view session_id, std::string_view request_id,
                                    std::optional<std::string> answer) {
  auto desk = QV_TRY(open_desk(session_id));
  // A question's answer must never settle a permission card.
  auto record = desk->take_pending_if(
      request_id, [](const PendingDialog& dialog) { return dialog.options.empty(); });
  if (!record) return fail(fmt::format(fmt::runtime(kNoPendingQuestion), request_id));

  pi::JsonValue line = {{"id", request_id}, {"type", "extension_ui_response"}};
  if (!answer) {
    line["cancelled"] = true;
  } else if (record->method == "confirm") {
    line["confirmed"] = *answer == "Yes";
  } else {
    line["value"] = *answer;
  }
  (void)pi::send_pi_line(desk->connection()->rpc(), line);
  desk->send_event(events::payload::PermissionDecided{
      .request_id = std::string(request_id),
      .tool_use_id = record->tool_use_id,
      .behavior = answer ? events::PermissionBehavior::Allow : events::PermissionBehavior::Deny,
      .label = answer.value_or("Dismissed"),
      .automatic = false});
  return ok();
}

Result<void> respond_permission_card(std::string_view session_id, std::string_view request_id,
                                     std::string_view option_id) {
  auto desk = QV_TRY(open_desk(session_id));
  bool is_card = false;
  auto record = desk->take_pending_if(request_id, [&](const PendingDialog& dialog) {
    is_card = !dialog.options.empty();
    for (const auto& option : dialog.options) {
      if (option.id == option_id) return true;
    }
    return false;
  });
  if (!record && is_card) {
    return fail(fmt::format(fmt::runtime(kNoSuchOption), request_id, option_id));
  }
  if (!record) return fail(fmt::format(fmt::runtime(kNoPendingPermission), request_id));
  const permissions::DialogOption* chosen = nullptr;
  for (const auto& option : record->options) {
    if (option.id == option_id) chosen = &option;
  }
  const bool allow = chosen->behavior == events::PermissionBehavior::Allow;
  // The grant is written first, so the agent's very next call sees the rule.
  if (allow && chosen->grant && desk->permissions()) {
    if (auto written = permissions::record_grant(*desk->permissions(), *chosen->grant); !written) {
      log::warn(kLogTarget, "[pi] a permission grant could not be written: {}",
                written.error().chain());
    }
  }
  std::string value = allow ? fmt::format("Allow: the user chose \"{}\"", chosen->label) : "Deny";
  (void)pi::send_pi_line(desk->connection()->rpc(), extension_ui_response_line(request_id, value));
  desk->send_event(events::payload::PermissionDecided{.request_id = std::string(request_id),
                                                      .tool_use_id = record->tool_use_id,
                                                      .behavior = chosen->behavior,
                                                      .label = chosen->label,
                                                      .automatic = false});
  return ok();
}

}  // namespace quorvel::harness
