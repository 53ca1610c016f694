/*
 * Turns a control object into a slash-command prompt for the agent and blocks the caller until an
 * answer arrives under its request id, time runs out or the waiter is dropped. A validator checks
 * the object and builds the text, a waiter goes into the process-wide table, and then the prompt
 * is sent. The answering thread takes the waiter out by id and fills it. The table's mutex is
 * released before a waiter's mutex is locked.
 */
#include "harness/subagent_control.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "base/ids.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace quorvel::harness {
namespace {

using text::count_chars;
using text::decode;
using text::take_chars;
using text::trim;

// One answer slot: completed once, read by the one waiting caller.
struct Waiter {
  std::mutex mutex;
  std::condition_variable signal;
  std::optional<Result<void>> outcome;  // guarded by mutex
  // Ends the wait without an outcome, when the waiter is dropped or replaced.
  bool closed = false;                  // guarded by mutex
};

struct Waiters {
  std::mutex mutex;
  // Shared ownership keeps a waiter alive for its blocked caller after the entry is erased;
  // `std::less<>` allows lookup by `string_view` without building a string.
  std::map<std::string, std::shared_ptr<Waiter>, std::less<>> entries;
};

Waiters& waiters() {
  // Allocated once and never freed, so threads still running during static destruction find a live
  // table.
  static Waiters* table = new Waiters();
  return *table;
}

void close_waiter(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(waiter->mutex);
    waiter->closed = true;
  }
  waiter->signal.notify_all();
}

// Lookup and removal share one lock, so of an answer and a drop racing for one id, one gets the
// waiter and the other null.
std::shared_ptr<Waiter> take_waiter(std::string_view request_id) {
  auto& table = waiters();
  std::lock_guard lock(table.mutex);
  auto found = table.entries.find(request_id);
  if (found == table.entries.end()) return nullptr;
  auto waiter = std::move(found->second);
  table.entries.erase(found);
  return waiter;
}

bool is_hex8(const pi::JsonValue& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 8) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_call_id(const pi::JsonValue& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 256) return false;
  for (char c : text) {
    // Printable ASCII without the space, `!` to `~`; bytes of multi-byte UTF-8 fall outside
    // whether `char` is signed or not.
    if (c < 33 || c > 126) return false;
  }
  return true;
}

std::string trimmed_text(const pi::JsonValue& control, std::string_view key) {
  auto found = control.find(key);
  if (found == control.end() || !found->is_string()) return {};
  return std::string(trim(found->get_ref<const std::string&>()));
}

bool has_control_char(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    // Decoded, not bytewise: U+0085 is the bytes C2 85, but the byte 85 also occurs inside
    // ordinary letters.
    at += decode(text, at, c);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

std::string action_of(const pi::JsonValue& control) {
  // A non-object yields the empty action, which both validators refuse before they look up other
  // members.
  if (!control.is_object()) return {};
  auto found = control.find("action");
  return found != control.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

Result<std::string> background_control_text(const pi::JsonValue& control) {
  const std::string action = action_of(control);
  if (action == "background") {
    if (!is_call_id(control.value("callId", pi::JsonValue())))
      return fail(std::string(kNotNamedCall));
  } else if (action == "stop") {
    if (!is_hex8(control.value("id", pi::JsonValue()))) return fail(std::string(kNotIssuedJob));
  } else {
    return fail(std::string(kNotBackgroundControl));
  }
  return "/quorvel-background " + json::write_sorted(control);
}

Result<std::string> subagent_control_text(const pi::JsonValue& control) {
  const std::string action = action_of(control);
  if (action != "stop" && action != "steer" && action != "rename" && action != "follow_up") {
    return fail(std::string(kNotSubagentControl));
  }
  if (!is_hex8(control.value("handle", pi::JsonValue())))
    return fail(std::string(kNotIssuedHandle));
  if (action == "steer" || action == "follow_up") {
    const std::string message = trimmed_text(control, "message");
    if (message.empty() || count_chars(message) > 32'000) {
      return fail(std::string(kNoSubagentMessage));
    }
  }
  if (action == "rename") {
    const std::string name = trimmed_text(control, "name");
    if (name.empty() || count_chars(name) > 64 || has_control_char(name)) {
      return fail(std::string(kBadSubagentName));
    }
  }
  return "/quorvel-subagent " + json::write_sorted(control);
}

Result<void> send_subagent_control(const PiConnection& connection, pi::JsonValue control,
                                   const ControlValidator& validate, SubagentControlLimits limits) {
  // Set before validation so the id is part of the text, replacing one the caller supplied. The
  // validator has to refuse a non-object, since the id is read back from the control below.
  if (control.is_object()) control["requestId"] = uuid_v4();
  const std::string text = QV_TRY(validate(control));
  const std::string request_id = control["requestId"].get<std::string>();

  auto waiter = std::make_shared<Waiter>();
  std::shared_ptr<Waiter> replaced;
  {
    auto& table = waiters();
    std::lock_guard lock(table.mutex);
    auto& slot = table.entries[request_id];
    // Registered before the prompt goes out, because the answer can come before the
    // acknowledgement.
    replaced = std::exchange(slot, waiter);
  }
  if (replaced) close_waiter(replaced);

  pi::JsonValue message = {{"message", text}};
  if (auto sent = pi::pi_rpc_request(connection.rpc(), "prompt", message, limits.acknowledgement);
      !sent) {
    drop_subagent_waiter(request_id);
    return fail(std::move(sent.error()));
  }

  std::unique_lock lock(waiter->mutex);
  // The answer's limit starts after the acknowledgement, so the two limits add up. An outcome that
  // is already there ends the wait at once.
  waiter->signal.wait_for(lock, limits.answer,
                          [&] { return waiter->outcome.has_value() || waiter->closed; });
  if (waiter->outcome) return std::move(*waiter->outcome);
  // Dropping can lock this same mutex to close the waiter, so holding it here would deadlock.
  lock.unlock();
  drop_subagent_waiter(request_id);
  return fail(std::string(kControlNotAnswered));
}

bool complete_subagent_waiter(std::string_view request_id, Result<void> outcome) {
  auto waiter = take_waiter(request_id);
  if (!waiter) return false;
  {
    std::lock_guard lock(waiter->mutex);
    waiter->outcome = std::move(outcome);
  }
  waiter->signal.notify_all();
  return true;
}

void drop_subagent_waiter(std::string_view request_id) {
  if (auto waiter = take_waiter(request_id)) close_waiter(waiter);
}

Result<void> control_named_subagent(const SubagentTarget& target, pi::JsonValue control,
                                    const std::optional<AgentSettings>& expected,
                                    SubagentControlLimits limits) {
  if (target.cloud) return fail(std::string(kCloudHasNoSubagents));
  const std::string action = action_of(control);
  const bool steering = action == "steer" || action == "follow_up";
  const std::optional<AgentSettings>& compared = expected ? expected : target.row_settings;
  if (!target.connection) return fail(std::string(kTaskNotRunning));
  // Stop and rename skip this comparison. With `expected` fast and the running agent not, a steer
  // is refused but a stop goes on to validation; with neither `expected` nor row settings nothing
  // is compared.
  if (steering && compared && *compared != target.running) {
    return fail(std::string(kSettingsNotApplied));
  }
  return send_subagent_control(*target.connection, std::move(control), subagent_control_text,
                               limits);
}

}  // namespace quorvel::harness
