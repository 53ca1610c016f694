/*
 * Gets one start answer out of a service that may refuse for a while or not reply.
 * start_cloud_task builds the path and hands the POST to send_start, which loops over the refusals
 * that start_refusal sorts by status and error text, waiting between attempts. An attempt that may
 * have reached the service but brought no reply leaves that loop as NoAnswer; start_cloud_task
 * then polls the task's status and sends the start again only once the task shows as running.
 * Elapsed times are taken from the client's monotonic clock.
 */
#include "sandbox/cloudflare/task_start.h"

#include <fmt/format.h>

#include <optional>
#include <variant>

#include "base/log.h"
#include "platform/http/http_client.h"
#include "sandbox/cloudflare/cloud_request.h"
#include "sandbox/cloudflare/cloud_waits.h"
#include "sandbox/cloudflare/task_status.h"

namespace quorvel::sandbox {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kSendAgain = "Send again to try once more.";

long long whole_seconds(Clock::MonotonicTime::duration span) {
  return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

// Empty when the body is no object, or when "error" is absent or no string; start_refusal then
// matches none of its texts and the refusal is final.
std::string error_text(const Json& body) {
  if (body.is_object()) {
    const auto found = body.find("error");
    if (found != body.end() && found->is_string()) return found->get<std::string>();
  }
  return {};
}

bool has_bundle_code(const Json& body) {
  if (!body.is_object()) return false;
  const auto code = body.find("code");
  if (code == body.end() || !code->is_string()) return false;
  // get_ref throws on a value of another type, so the string check has to come first.
  const auto& text = code->get_ref<const std::string&>();
  return text.size() >= 12 && text.starts_with("HOME_BUNDLE_");
}

// attempt_began belongs to the unanswered attempt alone, not to refused ones before it, so waits
// spent on refusals do not shorten the polling in start_cloud_task.
struct NoAnswer {
  Error error;
  Clock::MonotonicTime attempt_began;
};
using SendOutcome = std::variant<Json, NoAnswer>;

// NoAnswer is returned as a success value, because the caller goes on from it by polling; a
// failure means that the start is over.
Result<SendOutcome> send_start(std::string_view task_id, const CloudSandboxClient& client,
                               std::string_view path, const Json& body, const StartPolicy& policy) {
  Clock& clock = *client.clock;
  const auto began = clock.monotonic_now();
  unsigned waits = 0;
  bool fork_retried = false;
  for (;;) {
    const auto attempt_began = clock.monotonic_now();
    auto asked = QV_TRY(ask_cloud_sandbox(policy.start_time_limit, "POST", client, path, &body));
    if (auto* unanswered = std::get_if<CloudUnanswered>(&asked)) {
      if (is_no_answer(unanswered->error))
        return SendOutcome{NoAnswer{unanswered->error, attempt_began}};
      return fail(std::move(unanswered->error));
    }
    auto* answer = &std::get<CloudResponse>(asked);
    const auto elapsed = whole_seconds(clock.monotonic_now() - began);
    if (answer->status >= 200 && answer->status <= 299) {
      if (waits > 0)
        log::info(kCloudflareLogTarget, "sandbox {}: started after {} waits, {}s in all", task_id,
                  waits, elapsed);
      return SendOutcome{std::move(answer->body)};
    }
    // Tested before the refusal is classified, so a bundle code ends the start whatever the status
    // is, but only when the request itself named a bundle.
    if (body.is_object() && body.contains("homeBundle") && has_bundle_code(answer->body))
      return fail(Error::not_found(std::string(kBundleMissing)));
    const auto text = error_text(answer->body);
    const auto refusal = start_refusal(answer->status, text);
    auto final_error = [&] {
      if (waits > 0)
        log::warn(kCloudflareLogTarget,
                  "sandbox {}: start refused after {} waits, {}s in all: HTTP {}: {}", task_id,
                  waits, elapsed, answer->status, text);
      // Reached only with a status outside 200 to 299; the dereference relies on
      // cloud_sandbox_status_error giving an error for each of those.
      return fail(*cloud_sandbox_status_error(answer->status, answer->body));
    };
    if (refusal == StartRefusal::kFinal) return final_error();
    if (refusal == StartRefusal::kFork) {
      // The flag outlives other refusals in between: a fork failure, a busy answer and a second
      // fork failure still end here, even with waiting time left.
      if (fork_retried) {
        log::warn(kCloudflareLogTarget,
                  "sandbox {}: the baseline fork failed again after {} waits, {}s in all: {}",
                  task_id, waits, elapsed, text);
        return fail(std::string(kForkFailedTwice));
      }
      fork_retried = true;
    }
    const auto& schedule = policy.wait_schedule;
    // A retry_after from the service replaces the scheduled step, yet still counts as a wait.
    // Without it the defaults give 5, 10 and 20 s, then 30 s for every later wait. The schedule
    // must not be empty, since its last entry is the fallback.
    const std::chrono::milliseconds delay =
        answer->retry_after ? std::chrono::milliseconds(*answer->retry_after)
                            : schedule[std::min<std::size_t>(waits, schedule.size() - 1)];
    // A wait is taken only if it would end within wait_limit, counted from the first attempt with
    // request time included. With the default timings and instant refusals, 11 waits add up to 275
    // s; the next would end at 305 s, past the 300 s limit. The attempt after a wait may itself
    // run beyond the limit.
    if (clock.monotonic_now() - began + delay <= policy.wait_limit) {
      ++waits;
      log::warn(kCloudflareLogTarget,
                "sandbox {}: start refused ({}, HTTP {}): {}; wait {} of {}s, {}s in all", task_id,
                start_refusal_name(refusal), answer->status, text, waits, whole_seconds(delay),
                elapsed);
      if (!pause_cloud_wait(delay, nullptr, clock)) return fail(std::string(kCloudWaitsStopped));
      continue;
    }
    // The messages below have no wording for a fork, which would otherwise be reported as a
    // repository still being copied.
    if (refusal == StartRefusal::kFork) return final_error();
    log::warn(kCloudflareLogTarget,
              "sandbox {}: start still refused ({}, HTTP {}) after {} waits, {}s in all: {}",
              task_id, start_refusal_name(refusal), answer->status, waits, elapsed, text);
    const std::string_view message = refusal == StartRefusal::kBusy ? "No cloud sandbox was free"
                                     : refusal == StartRefusal::kStopping
                                         ? "The sandbox was still stopping"
                                         : "The repository was still being copied";
    // No wait was taken when the first delay alone exceeds the limit, such as a retry_after of 600
    // s against 300 s.
    if (waits == 0) return fail(fmt::format("{}. {}", message, kSendAgain));
    return fail(fmt::format("{} after {} {} over {} s. {}", message, waits,
                            waits == 1 ? "wait" : "waits", elapsed, kSendAgain));
  }
}

}  // namespace

// Both the status and the exact, case-sensitive wording must match, so a passing refusal that is
// worded differently counts as final and is not retried.
StartRefusal start_refusal(std::uint16_t status, std::string_view text) {
  if (status == 503 && text.size() >= 34 && text.starts_with("No cloud sandbox is free right now"))
    return StartRefusal::kBusy;
  if (status == 409 && text.starts_with("The sandbox is stopping.")) return StartRefusal::kStopping;
  if (status == 409 && text.starts_with("That repository is still being copied"))
    return StartRefusal::kCopying;
  // The two fixed parts are 13 and 20 characters long, so more than 33 means that at least one
  // character of a name stands between them.
  if (status == 502 && text.size() > 33 && text.starts_with("The baseline ") &&
      text.ends_with(" could not be forked"))
    return StartRefusal::kFork;
  return StartRefusal::kFinal;
}

std::string_view start_refusal_name(StartRefusal refusal) {
  switch (refusal) {
    case StartRefusal::kBusy:
      return "Busy";
    case StartRefusal::kStopping:
      return "Stopping";
    case StartRefusal::kCopying:
      return "Copying";
    case StartRefusal::kFork:
      return "Fork";
    case StartRefusal::kFinal:
      break;
  }
  return "Final";
}

bool is_still_starting(const Error& error) { return error.kind() == ErrorKind::kBusy; }
bool is_bundle_missing(const Error& error) { return error.kind() == ErrorKind::kNotFound; }

bool is_no_answer(const Error& unanswered) {
  if (http::connect_timed_out(unanswered)) return false;
  // Wrapping can put the transport failure further down, so each cause in the chain is tested, not
  // just the outermost error.
  for (const Error* e = &unanswered; e; e = e->cause())
    if (http::never_reached(*e)) return false;
  return true;
}

// Looks one cause deep only. The sentence it returns says five minutes, which matches the default
// start_time_limit of 300 s; change the two together.
Error start_time_limit_error(const Error& error) {
  if (error.cause() && http::timed_out(*error.cause()) && !http::connect_timed_out(error))
    return Error::message(std::string(kStartTookTooLong));
  return error;
}

Result<Json> start_cloud_task(std::string_view task_id, const CloudSandboxClient& client,
                              const Json& body, const StartPolicy& policy) {
  const auto path = fmt::format("/v1/tasks/{}/start", task_id);
  auto outcome = QV_TRY(send_start(task_id, client, path, body, policy));
  if (auto* answer = std::get_if<Json>(&outcome)) return std::move(*answer);
  auto& unanswered = std::get<NoAnswer>(outcome);
  log::warn(kCloudflareLogTarget,
            "sandbox {}: no answer to the start, so asking how it is going: {}", task_id,
            unanswered.error.chain());
  // Keeps the first failure, so that the caller is told why the start went unanswered rather than
  // how a later status reading ended.
  const auto reported = start_time_limit_error(unanswered.error);
  bool seen_running = false;
  for (;;) {
    if (!pause_cloud_wait(policy.poll_interval, nullptr, *client.clock))
      return fail(std::string(kCloudWaitsStopped));
    // A failed reading decides nothing: it is logged, and polling goes on until poll_limit.
    auto reading = fetch_cloud_task_status(client, task_id, policy.status_time_limit);
    if (!reading) {
      log::warn(kCloudflareLogTarget, "sandbox {}: status after the start: {}", task_id,
                reading.error().chain());
    } else if (reading->phase == CloudTaskPhase::kRunning) {
      log::info(kCloudflareLogTarget,
                "sandbox {}: the start finished on the Worker; sending it again to resume",
                task_id);
      // The status carries no start answer, so the POST is repeated to obtain one. It goes through
      // the full refusal loop again, but a second missing answer ends here instead of leading to
      // more polling.
      auto again = send_start(task_id, client, path, body, policy);
      if (again && std::holds_alternative<Json>(*again)) return std::get<Json>(std::move(*again));
      const Error error = again ? std::get<NoAnswer>(*again).error : again.error();
      log::warn(kCloudflareLogTarget, "sandbox {}: the start sent again failed: {}", task_id,
                error.chain());
      return fail(start_time_limit_error(error));
    } else if (reading->phase == CloudTaskPhase::kMissing && reading->starting == true) {
      seen_running = true;
    } else {
      log::warn(kCloudflareLogTarget, "sandbox {}: no start is running on the Worker ({})", task_id,
                debug_text(*reading));
      return fail(reported);
    }
    // Counted from the sending of the unanswered attempt. If that ran into its 300 s limit, the
    // default 600 s leave about 300 s for polling. The test follows the reading, so at least one
    // reading is made.
    const auto since = client.clock->monotonic_now() - unanswered.attempt_began;
    if (since < policy.poll_limit) continue;
    // One reading that showed the start under way is enough, even if later ones failed.
    if (seen_running) {
      log::warn(
          kCloudflareLogTarget,
          "sandbox {}: the Worker still says the start is running after {}s; leaving it to finish",
          task_id, whole_seconds(since));
      return fail(Error::busy(std::string(kStillStarting)));
    }
    return fail(reported);
  }
}

}  // namespace quorvel::sandbox
