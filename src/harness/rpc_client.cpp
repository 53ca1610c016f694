/*
 * Matches answers to commands by id. `request` registers a waiter, sends its line and sleeps;
 * `handle_line`, on the event loop's thread, finds the waiter, stores the outcome and wakes the
 * callers. A waiter leaves the map through one of four events: its answer, a failed send, a
 * timeout or the end of the output. The mutex covers the map, the waiters' outcomes and `ended_`,
 * and is not held while sending or calling back.
 */
#include "harness/rpc_client.h"

#include <fmt/format.h>

namespace quorvel::harness {

RpcClient::RpcClient(std::shared_ptr<PiConnection> connection, EventCallback on_event,
                     ParseFailureRecorder record_failure)
    : connection_(std::move(connection)),
      on_event_(std::move(on_event)),
      record_failure_(std::move(record_failure)) {}

Result<nlohmann::json> RpcClient::request(std::string_view type, const nlohmann::json& params,
                                          std::chrono::milliseconds limit) {
  std::string id = fmt::format("d{}", connection_->next_request_id());
  nlohmann::json line = params.is_object() ? params : nlohmann::json::object();
  // Set after the parameters are copied, so "id" and "type" members among them are overwritten.
  line["id"] = id;
  line["type"] = type;
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    // The input closes before the waiters fail, so a late command meets the closed input.
    if (ended_) return fail(fmt::format("{} failed: {}", type, kStdinClosed));
    // Registered before the send: an answer may arrive before `send_line` returns, and would
    // otherwise be recorded as stray.
    waiters_.emplace(id, waiter);
  }
  if (auto sent = connection_->send_line(line.dump()); !sent) {
    std::lock_guard lock(mutex_);
    waiters_.erase(id);
    return fail(fmt::format("{} failed: {}", type, sent.error().text()));
  }
  std::unique_lock lock(mutex_);
  // The predicate is needed because `notify_all` wakes callers whose own answer has not come.
  // After a timeout the waiter is erased, so a late answer is recorded as "stray_response".
  if (!answered_.wait_for(lock, limit, [&] { return waiter->outcome.has_value(); })) {
    waiters_.erase(id);
    // Whole seconds, rounded down: a limit of 1500 ms reads "1s".
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return fail(fmt::format("{} went unanswered for {}s", type, seconds));
  }
  auto outcome = std::move(*waiter->outcome);
  if (!outcome) return fail(fmt::format("{} failed: {}", type, outcome.error().text()));
  return outcome;
}

void RpcClient::handle_line(const std::string& line) {
  auto value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded()) {
    if (record_failure_) record_failure_("parse", "not JSON", line);
    return;
  }
  if (value.is_object() && value.value("type", "") == "response") {
    auto id = value.find("id");
    std::shared_ptr<Waiter> waiter;
    if (id != value.end() && id->is_string()) {
      std::lock_guard lock(mutex_);
      auto found = waiters_.find(id->get<std::string>());
      if (found != waiters_.end()) {
        waiter = found->second;
        // Taking the waiter out makes a second response with the same id a stray one. The shared
        // pointer keeps it valid even if its caller times out meanwhile.
        waiters_.erase(found);
      }
    }
    if (!waiter) {
      if (record_failure_) record_failure_("stray_response", "no caller waiting", line);
      return;
    }
    auto success = value.find("success");
    Result<nlohmann::json> outcome = nlohmann::json();
    // Only a boolean true is success; a missing or differently typed "success" counts as a
    // refusal.
    if (success != value.end() && success->is_boolean() && success->get<bool>()) {
      outcome = value.contains("data") ? value["data"] : nlohmann::json();
    } else {
      auto error = value.find("error");
      outcome =
          fail(error != value.end() && error->is_string() ? error->get<std::string>()
                                                          : std::string(kRefusedWithoutReason));
    }
    {
      std::lock_guard lock(mutex_);
      waiter->outcome = std::move(outcome);
    }
    answered_.notify_all();
    return;
  }
  if (on_event_) on_event_(value, line);
}

void RpcClient::output_ended() {
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock that fails the waiters, so a concurrent `request` either sees
    // `ended_` or has its waiter failed here, and none is left to run out its limit.
    ended_ = true;
    for (auto& [id, waiter] : waiters_) waiter->outcome = fail(std::string(kConnectionClosed));
    waiters_.clear();
  }
  answered_.notify_all();
}

std::size_t RpcClient::waiting() {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace quorvel::harness
