/*
 * Pairs each command written to the child's stdin with the response line that answers it. A
 * request puts a waiter into the pending map under a fresh id, queues its line and sleeps on the
 * waiter; the reader thread looks the id up, takes the entry out and hands over the outcome.
 * Taking the entry out of the map is what claims a waiter, so an answer, a timeout and the end of
 * the connection can race without delivering twice. The stdin flag and the close marker change
 * under one lock, which keeps the marker last in the queue.
 */
#include "harness/pi/rpc.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace quorvel::pi {

namespace {

// The child went away before the answer came.
struct Closed {};
// What a waiter receives: the answer's data, pi's refusal text, or Closed.
using Outcome = std::variant<JsonValue, std::string, Closed>;

// Shared by the requesting thread and the map, so either side can let go first. The outcome is set
// at most once, because delivery follows the removal of the waiter's map entry.
struct Waiter {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Outcome> outcome;
  // Set by a request whose limit passed, or from the start by `post_pi_request`, which waits for
  // nothing.
  bool gave_up = false;

  // False when the waiter had already given up.
  bool deliver(Outcome value) {
    {
      // One lock covers the flag and the outcome, so a timeout and an answer at the same moment
      // agree on which of them won.
      std::lock_guard lock(mutex);
      if (gave_up) return false;
      outcome = std::move(value);
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    changed.notify_all();
    return true;
  }
};

}  // namespace

struct PiConnection::State {
  std::shared_ptr<Clock> clock;
  StdinQueue stdin_queue;
  // Atomic, so ids are drawn without a lock; the first one is "d1".
  std::atomic<std::uint64_t> next_request{1};
  mutable std::mutex pending_mutex;
  std::unordered_map<std::string, std::shared_ptr<Waiter>> pending;
  mutable std::mutex stdin_mutex;
  bool stdin_closed = false;
};

PiConnection::PiConnection(std::shared_ptr<Clock> clock) : state_(std::make_shared<State>()) {
  state_->clock = clock ? std::move(clock) : SystemClock::instance();
}

StdinQueue& PiConnection::stdin_queue() const { return state_->stdin_queue; }

bool PiConnection::stdin_closed() const {
  std::lock_guard lock(state_->stdin_mutex);
  return state_->stdin_closed;
}

// Posted commands count too, until their answer or the end of the connection removes them.
std::size_t PiConnection::pending_requests() const {
  std::lock_guard lock(state_->pending_mutex);
  return state_->pending.size();
}

Result<void> send_pi_text(const PiConnection& connection, std::string line) {
  auto& state = *connection.state();
  std::lock_guard lock(state.stdin_mutex);
  if (state.stdin_closed) return fail(std::string(kStdinClosed));
  // Queued while the flag is held, so nothing can follow the close marker.
  if (state.stdin_queue.send(StdinItem{std::move(line), false}) != runtime::SendStatus::sent) {
    // A writer that stopped by itself has closed the queue while `stdin_closed` may still be
    // false, so the refused send is what reveals it.
    return fail(std::string(kStdinWriterStopped));
  }
  return ok();
}

Result<void> send_pi_line(const PiConnection& connection, const JsonValue& line) {
  std::string text;
  text.reserve(128);
  json::Writer writer(text);
  writer.sorted_value(line);
  return send_pi_text(connection, std::move(text));
}

Result<void> post_pi_request(const PiConnection& connection, std::string_view command) {
  auto& state = *connection.state();
  const std::string id = fmt::format("d{}", state.next_request.fetch_add(1));
  auto waiter = std::make_shared<Waiter>();
  // With the flag set from the start, `deliver` drops the answer; the map entry still makes the
  // reader report it as delivered and not as stray.
  waiter->gave_up = true;
  {
    std::lock_guard lock(state.pending_mutex);
    state.pending.insert_or_assign(id, waiter);
  }
  JsonValue line = {{"id", id}, {"type", command}};
  if (auto sent = send_pi_line(connection, line); !sent) {
    std::lock_guard lock(state.pending_mutex);
    // No line went out, so no answer would ever remove this entry.
    state.pending.erase(id);
    return sent;
  }
  return ok();
}

std::string RpcFailure::text() const {
  switch (kind) {
    case Kind::kSendFailed:
      return detail;
    case Kind::kTimedOut:
      return fmt::format("{} went unanswered for {}s", command, limit.count());
    case Kind::kExited:
      return fmt::format("{} was never answered — pi exited", command);
    case Kind::kRefused:
      return fmt::format("{} failed: {}", command, detail);
    case Kind::kClosed:
      return fmt::format("{} failed: {}", command, kConnectionClosed);
  }
  return detail;
}

bool RpcFailure::unknown_command() const {
  // The kind is checked first because a send error also fills `detail`.
  return kind == Kind::kRefused && detail.starts_with(kUnknownCommandPrefix);
}

std::expected<JsonValue, RpcFailure> pi_rpc_request_detailed(
    const PiConnection& connection, std::string_view command, const JsonValue& payload,
    std::chrono::milliseconds limit, const std::function<void()>& on_queued) {
  auto& state = *connection.state();
  RpcFailure failure;
  failure.command = std::string(command);
  // Cut to whole seconds for the message only: a limit of 1500 ms is reported as "1s", while the
  // wait below uses the full 1500 ms.
  failure.limit = std::chrono::duration_cast<std::chrono::seconds>(limit);

  const std::string id = fmt::format("d{}", state.next_request.fetch_add(1));
  // Null, a list or any other non-object payload becomes an empty object, so the members can be
  // set below.
  JsonValue line = payload.is_object() ? payload : JsonValue::object();
  // The generated id and the command name win over payload members of the
  // same names: a payload's "type" would send another command, and its "id"
  // would leave the answer without its waiter.
  line["id"] = id;
  line["type"] = command;

  auto waiter = std::make_shared<Waiter>();
  {
    // Registered before the line is sent, so no answer can come first.
    std::lock_guard lock(state.pending_mutex);
    state.pending.insert_or_assign(id, waiter);
  }
  // The limit counts from the queuing of the line; both are taken before it
  // is queued, so that no answer or clock jump can come first.
  Clock& clock = *state.clock;
  const Clock::MonotonicTime deadline = clock.monotonic_now() + limit;
  // A clock that jumps (in tests) wakes the wait to look at the time again.
  ClockListener listener = clock.listen([waiter] {
    // Taking the mutex keeps the notification from falling between the waiter's look at the time
    // and its sleep, where it would be lost.
    std::lock_guard lock(waiter->mutex);
    waiter->changed.notify_all();
  });
  if (auto sent = send_pi_line(connection, line); !sent) {
    std::lock_guard lock(state.pending_mutex);
    // The caller gets the send error, so the entry must not stay behind and count as pending.
    state.pending.erase(id);
    failure.kind = RpcFailure::Kind::kSendFailed;
    failure.detail = sent.error().text();
    return std::unexpected(std::move(failure));
  }
  // Runs with no lock held. The answer may already be there by now, and time spent here counts
  // against the limit.
  if (on_queued) on_queued();

  std::unique_lock lock(waiter->mutex);
  // The outcome is tested before sleeping, so an answer that came during `on_queued` is taken at
  // once; the loop also absorbs wakeups without cause.
  while (!waiter->outcome && clock.monotonic_now() < deadline) {
    clock.wait_until(waiter->changed, lock, deadline);
  }
  // Tests the outcome and not the time, so an answer that arrives right at the deadline still
  // counts.
  if (!waiter->outcome) {
    waiter->gave_up = true;
    // Released before the map is locked: `fail_pending_requests` takes the map's mutex first and
    // then each waiter's, so holding both here in the other order could deadlock.
    lock.unlock();
    std::lock_guard pending_lock(state.pending_mutex);
    // Only this request's entry: an answer may have taken it meanwhile.
    if (auto it = state.pending.find(id); it != state.pending.end() && it->second == waiter) {
      state.pending.erase(it);
    }
    failure.kind = RpcFailure::Kind::kTimedOut;
    return std::unexpected(std::move(failure));
  }
  Outcome outcome = std::move(*waiter->outcome);
  lock.unlock();
  if (auto* data = std::get_if<JsonValue>(&outcome)) return std::move(*data);
  if (auto* refusal = std::get_if<std::string>(&outcome)) {
    failure.kind = RpcFailure::Kind::kRefused;
    failure.detail = std::move(*refusal);
  } else {
    failure.kind = RpcFailure::Kind::kClosed;
  }
  return std::unexpected(std::move(failure));
}

Result<JsonValue> pi_rpc_request(const PiConnection& connection, std::string_view command,
                                 const JsonValue& payload, std::chrono::milliseconds limit) {
  auto answer = pi_rpc_request_detailed(connection, command, payload, limit);
  // Only the sentence survives here; a caller that must tell an unknown command from other
  // failures needs the detailed form.
  if (!answer) return std::unexpected(answer.error().error());
  return std::move(*answer);
}

Result<JsonValue> pi_rpc_call(const PiConnection& connection, std::string_view command,
                              const JsonValue& payload) {
  return pi_rpc_request(connection, command, payload, kDefaultRequestLimit);
}

LineRoute resolve_pi_response(const PiConnection& connection, std::string_view line) {
  LineRoute route;
  // The summary settles most routing without a full parse. A "response", or a line whose summary
  // could not be read, goes on to the parser below.
  std::optional<WireSummary> header = parse_pi_line(line);
  if (header && header->type != "response") {
    route.kind = LineRoute::Kind::kHeaded;
    route.header = std::move(header);
    return route;
  }
  thread_local json::Document document;
  // One huge line should not pin its memory to the reader thread.
  struct Trim {
    // Runs on every return below, keeping at most 1 MiB (1 << 20 bytes) for the next line.
    ~Trim() { document.trim(std::size_t{1} << 20); }
  } trim;
  if (!document.parse(line)) {
    route.kind = LineRoute::Kind::kNotJson;
    return route;
  }
  const json::Value root = document.root();
  json::Value type = root;
  if (!root.is_object() || !root.find("type", type) || !type.is_string() ||
      type.string() != "response") {
    route.kind = LineRoute::Kind::kHeadless;
    return route;
  }
  // The line is a response from here on, so each early return below reports it as stray.
  route.kind = LineRoute::Kind::kStray;
  json::Value id = root;
  if (!root.find("id", id) || !id.is_string()) return route;

  std::shared_ptr<Waiter> waiter;
  {
    auto& state = *connection.state();
    std::lock_guard lock(state.pending_mutex);
    auto it = state.pending.find(std::string(id.string()));
    if (it == state.pending.end()) return route;
    waiter = std::move(it->second);
    // Removed under the lock and delivered after it. A second response with the same id then finds
    // no entry and is stray.
    state.pending.erase(it);
  }
  json::Value success = root;
  Outcome outcome;
  // A missing "success", the text "true" or the number 1 all count as a refusal.
  if (root.find("success", success) && success.is_boolean() && success.boolean()) {
    json::Value data = root;
    outcome = root.find("data", data) ? data.to_free_value() : JsonValue();
  } else {
    json::Value error = root;
    // An "error" that is missing or not text gets the stock sentence, so the request still fails
    // with a readable reason.
    outcome = root.find("error", error) && error.is_string() ? std::string(error.string())
                                                             : std::string(kSilentRefusal);
  }
  // A waiter that gave up (its limit passed) just drops the answer.
  waiter->deliver(std::move(outcome));
  route.kind = LineRoute::Kind::kDelivered;
  return route;
}

std::string_view streaming_behavior_word(StreamingBehavior behavior) {
  return behavior == StreamingBehavior::kSteer ? "steer" : "followUp";
}

JsonValue build_prompt_message(std::string_view text, std::span<const PromptPicture> pictures,
                               const std::optional<std::string>& client_message_id,
                               std::optional<StreamingBehavior> behavior) {
  JsonValue payload = JsonValue::object();
  payload["message"] = text;
  if (!pictures.empty()) {
    JsonValue images = JsonValue::array();
    for (const auto& picture : pictures) {
      images.push_back(
          {{"data", picture.data}, {"mimeType", picture.mime_type}, {"type", "image"}});
    }
    payload["images"] = std::move(images);
  }
  if (client_message_id) payload["clientMessageId"] = *client_message_id;
  if (behavior) payload["streamingBehavior"] = streaming_behavior_word(*behavior);
  return payload;
}

std::chrono::seconds prompt_time_limit(std::string_view text) {
  // The prefix ends in a blank: "/quorvel-workflow x" gets 3,700 seconds, "/quorvel-workflow"
  // alone gets 30.
  return text.starts_with(kWorkflowPromptPrefix) ? kWorkflowPromptLimit : kDefaultRequestLimit;
}

void fail_pending_requests(const PiConnection& connection) {
  auto& state = *connection.state();
  // Requests register before they queue. A line queued before the flag was set therefore has its
  // waiter in the map for the swap below, and a later one fails to send and removes its own entry.
  std::lock_guard stdin_lock(state.stdin_mutex);
  // A repeated call queues no second close marker but still fails whatever is pending.
  if (!state.stdin_closed) {
    state.stdin_closed = true;
    state.stdin_queue.send(StdinItem{{}, true});
  }
  std::unordered_map<std::string, std::shared_ptr<Waiter>> pending;
  {
    std::lock_guard pending_lock(state.pending_mutex);
    // Emptying the map first means a late answer to one of these ids is stray.
    pending.swap(state.pending);
    for (auto& [id, waiter] : pending) waiter->deliver(Closed{});
  }
}

void pump_pi_lines(StdinQueue& queue, const std::function<bool(std::string_view)>& write) {
  for (;;) {
    auto item = queue.receive();
    // An empty item means the queue was closed; either way nothing more is written.
    if (!item || item->close) break;
    item->line.push_back('\n');
    if (!write(item->line)) break;
  }
  // Lines still queued are dropped; later sends learn that the writer stopped.
  queue.close();
  // Drained after the close, when no new line can get in.
  while (queue.try_receive()) {
  }
}

void pump_pi_lines(StdinQueue& queue, process::PipeWriter writer) {
  pump_pi_lines(queue, [&](std::string_view bytes) { return writer.write_all(bytes).has_value(); });
  // Reached however the loop ended, so the child sees the end of its input even after a write
  // error.
  writer.close();
}

}  // namespace quorvel::pi
