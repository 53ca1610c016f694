/*
 * Sends a task's POST and, while the reply is the capacity refusal, waits and sends it again. Both
 * public functions run the same loop, send_until_a_sandbox_is_free: one bounds each send and
 * leaves the waiting to the client's wait_limit, the other puts a single deadline over both. The
 * loop uses its FreeSandboxWait in a fixed order: adopt_newer_credential before a repeat,
 * is_capacity_answer on a refusal, next_wait for the delay, then pause. The count and start time
 * belong to one call, so each call makes its own object.
 */
#include "sandbox/cloudflare/free_sandbox_wait.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "platform/http/http_client.h"
#include "sandbox/cloudflare/cloud_waits.h"
#include "sandbox/cloudflare/task_credential.h"

namespace quorvel::sandbox {
namespace {

using std::chrono::milliseconds;

long long whole_seconds(Clock::MonotonicTime::duration elapsed) {
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

}  // namespace

// start_ reads clock_, so clock_ has to stay declared before it in the class. The limit runs from
// here, which means time spent in the sends counts towards it too.
FreeSandboxWait::FreeSandboxWait(const CloudSandboxClient& client, std::string task_id)
    : schedule_(client.wait_schedule),
      limit_(client.wait_limit),
      task_id_(std::move(task_id)),
      clock_(client.clock),
      start_(clock_->monotonic_now()) {}

bool FreeSandboxWait::is_capacity_answer(std::uint16_t status, const nlohmann::ordered_json& body) {
  if (status != 503 || !body.is_object()) return false;
  const auto found = body.find("error");
  return found != body.end() && found->is_string() &&
         found->get_ref<const std::string&>().starts_with(kNoSandboxFreePrefix);
}

Result<milliseconds> FreeSandboxWait::next_wait(
    const std::optional<std::chrono::seconds>& retry_after) {
  milliseconds delay{0};
  if (retry_after) {
    delay = *retry_after;
  } else if (!schedule_.empty()) {
    // The last entry repeats once the schedule is used up: with 5 s, 10 s and 30 s, the fourth
    // wait is 30 s again. A wait taken from a retry-after hint also moves the schedule on by one
    // step.
    delay = schedule_[std::min<std::size_t>(waits_, schedule_.size() - 1)];
  }
  const auto elapsed = clock_->monotonic_now() - start_;
  // The whole delay has to fit: with a limit of 60 s and 50 s gone, a wait of 10 s is granted,
  // while one of 11 s gives up at once without sleeping out the rest.
  if (elapsed + delay <= limit_) {
    ++waits_;
    log::warn(kCloudflareLogTarget, "sandbox {}: no cloud sandbox free; wait {} of {}s, {}s in all",
              task_id_, waits_, std::chrono::duration_cast<std::chrono::seconds>(delay).count(),
              whole_seconds(elapsed));
    return delay;
  }
  log::warn(kCloudflareLogTarget,
            "sandbox {}: still no cloud sandbox free after {} waits, {}s in all", task_id_, waits_,
            whole_seconds(elapsed));
  if (waits_ > 0)
    return fail(fmt::format("{} after {} {} over {} s. {}", "No cloud sandbox was free", waits_,
                            waits_ == 1 ? "wait" : "waits", whole_seconds(elapsed),
                            "Try again in a few minutes."));
  // Reached when the very first delay would already pass the limit.
  return fail(fmt::format("{}. {}", "No cloud sandbox was free", "Try again in a few minutes."));
}

bool FreeSandboxWait::pause(milliseconds delay) const {
  return pause_cloud_wait(delay, nullptr, *clock_);
}

void FreeSandboxWait::note_success() const {
  if (waits_ == 0) return;
  log::info(kCloudflareLogTarget, "sandbox {}: a sandbox was free after {} waits, {}s in all",
            task_id_, waits_, whole_seconds(clock_->monotonic_now() - start_));
}

void FreeSandboxWait::adopt_newer_credential(CloudSandboxClient& client) const {
  if (!client.credential) return;
  {
    // This lock is released before the cache is asked, as the cache may hand back the same object,
    // whose mutex is taken again below.
    std::lock_guard lock(client.credential->state_mutex);
    if (client.credential->state != TaskCredentialState::kVoided) return;
  }
  auto newer = find_task_credential(task_id_);
  if (!newer) return;
  std::lock_guard lock(newer->state_mutex);
  if (newer->state != TaskCredentialState::kVoided) client.credential = newer;
}

namespace {

// The answer; none when `deadline` (when given) ended the call. Without a
// deadline each send has `time_limit`, and the waits the client's own limit.
Result<std::optional<nlohmann::ordered_json>> send_until_a_sandbox_is_free(
    milliseconds time_limit, std::optional<Clock::MonotonicTime> deadline,
    const CloudSandboxClient& client, std::string_view task_id, std::string_view path,
    const nlohmann::ordered_json* body) {
  FreeSandboxWait wait(client, std::string(task_id));
  CloudSandboxClient clone = client;
  for (bool first = true;; first = false) {
    if (!first) wait.adopt_newer_credential(clone);
    if (deadline) {
      // Rounds down, so less than a millisecond left counts as none and no send starts with a
      // limit of zero.
      time_limit =
          std::chrono::duration_cast<milliseconds>(*deadline - clone.clock->monotonic_now());
      if (time_limit <= milliseconds(0)) return std::nullopt;
    }
    auto answer = send_to_cloud_sandbox(time_limit, "POST", clone, path, body);
    if (!answer && deadline && http::timed_out(answer.error())) return std::nullopt;
    // An unanswered POST is not repeated here, since the service may have acted on it.
    if (!answer) return fail(std::move(answer.error()));
    if (answer->status >= 200 && answer->status <= 299) {
      wait.note_success();
      return std::move(answer->body);
    }
    if (!FreeSandboxWait::is_capacity_answer(answer->status, answer->body))
      return fail(*cloud_sandbox_status_error(answer->status, answer->body));
    auto delay = wait.next_wait(answer->retry_after);
    // With a deadline the waits share its limit, so a refused wait is its end.
    if (!delay && deadline) return std::nullopt;
    if (!delay) return fail(std::move(delay.error()));
    if (!wait.pause(*delay)) return fail(std::string(kCloudWaitsStopped));
  }
}

}  // namespace

Result<nlohmann::ordered_json> wait_for_free_cloud_sandbox(milliseconds time_limit,
                                                           const CloudSandboxClient& client,
                                                           std::string_view task_id,
                                                           std::string_view path,
                                                           const nlohmann::ordered_json* body) {
  auto answer =
      QV_TRY(send_until_a_sandbox_is_free(time_limit, std::nullopt, client, task_id, path, body));
  // The loop gives none only when it has a deadline, and here it has not, so the optional is
  // filled.
  return std::move(*answer);
}

Result<std::optional<nlohmann::ordered_json>> wait_for_free_cloud_sandbox_within(
    milliseconds limit, const CloudSandboxClient& client, std::string_view task_id,
    std::string_view path, const nlohmann::ordered_json* body) {
  CloudSandboxClient bounded = client;
  // Without this, next_wait would measure the waits against the client's own limit and could grant
  // one that passes the deadline.
  bounded.wait_limit = limit;
  const auto deadline = bounded.clock->monotonic_now() + limit;
  return send_until_a_sandbox_is_free(limit, deadline, bounded, task_id, path, body);
}

}  // namespace quorvel::sandbox
