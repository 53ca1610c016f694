/*
 * Reads, stops and deletes cloud tasks over HTTP, and keeps the cached task credential in step
 * with what happened to the task. fetch_cloud_task_status only sends and parses;
 * read_cloud_task_phase adds the voiding of a stopped task's credential, and the calls that take a
 * sandbox id first build a client for it. The stop and the deletion drop the credential even when
 * their request fails.
 */
#include "sandbox/cloudflare/task_status.h"

#include <fmt/format.h>

#include "base/debug_quoted.h"
#include "base/log.h"
#include "sandbox/cloudflare/cloud_waits.h"
#include "sandbox/cloudflare/cloudflare_services.h"
#include "sandbox/cloudflare/task_credential.h"
#include "sandbox/store/state_record.h"

namespace quorvel::sandbox {
namespace {

using std::chrono::milliseconds;

// Used by the calls that take a sandbox id; start_cloud_task passes its own limit from StartPolicy
// instead.
constexpr milliseconds kStatusLimit{10'000};
constexpr milliseconds kStopLimit{300'000};

// The id is inserted as given, without escaping: "a1" with "/stop" becomes "/v1/tasks/a1/stop".
std::string task_path(std::string_view task_id, std::string_view rest = {}) {
  return "/v1/tasks/" + std::string(task_id) + std::string(rest);
}

}  // namespace

std::string debug_text(const StatusReading& reading) {
  // Indexed by the enum's numeric value, so the order must follow that of CloudTaskPhase, and a
  // new phase needs its name here or the lookup runs past the end.
  static constexpr std::string_view kNames[] = {"Running", "Stopped", "Missing"};
  const auto phase = kNames[static_cast<int>(reading.phase)];
  const std::string starting =
      reading.starting ? fmt::format("Some({})", *reading.starting ? "true" : "false") : "None";
  return fmt::format("StatusReading {{ phase: {}, starting: {} }}", phase, starting);
}

Result<StatusReading> fetch_cloud_task_status(const CloudSandboxClient& client,
                                              std::string_view task_id, milliseconds time_limit) {
  const auto answer =
      QV_TRY(send_for_status(time_limit, "GET", client, task_path(task_id, "/status")));
  // Comes before the body is parsed, so an error answer is reported as such and not as a status
  // without a phase.
  if (auto error = cloud_sandbox_status_error(answer.status, answer.body)) return fail(*error);
  // Stays empty when "phase" is absent or no string. An empty optional equals none of the words
  // below, so that case fails too, with "None" in the message instead of the unknown word.
  std::optional<std::string> phase_text;
  if (answer.body.is_object())
    if (const auto found = answer.body.find("phase");
        found != answer.body.end() && found->is_string())
      phase_text = found->get<std::string>();
  StatusReading reading;
  if (phase_text == "running")
    reading.phase = CloudTaskPhase::kRunning;
  else if (phase_text == "stopped")
    reading.phase = CloudTaskPhase::kStopped;
  else if (phase_text == "missing")
    reading.phase = CloudTaskPhase::kMissing;
  else
    return fail(fmt::format("the Worker answered a status with no phase this build knows ({})",
                            phase_text ? "Some(" + text::debug_quoted(*phase_text) + ")" : "None"));
  // The body is known to be an object here, because a phase was found in it. A "starting" that is
  // no boolean leaves the field empty rather than false; start_cloud_task treats both as no start
  // under way.
  if (const auto found = answer.body.find("starting");
      found != answer.body.end() && found->is_boolean())
    reading.starting = found->get<bool>();
  return reading;
}

Result<CloudTaskPhase> read_cloud_task_phase(milliseconds time_limit,
                                             const CloudSandboxClient& client,
                                             std::string_view task_id) {
  // Taken before the request goes out. If the credential is renewed while the request is in
  // flight, the generation no longer matches, and a "stopped" that speaks of the earlier state
  // does not void the new credential.
  std::optional<std::uint64_t> seen_generation;
  if (client.credential)
    if (const auto snapshot = snapshot_task_credential(client.credential))
      seen_generation = snapshot->generation;
  const auto reading = QV_TRY(fetch_cloud_task_status(client, task_id, time_limit));
  if (reading.phase == CloudTaskPhase::kStopped && client.credential)
    void_stopped_task_credential(client.credential, seen_generation);
  return reading.phase;
}

Result<CloudTaskPhase> cloud_task_status(std::string_view sandbox_id, const CloudEnv& env) {
  const auto client = QV_TRY(cloud_client_for_sandbox(sandbox_id, env));
  return read_cloud_task_phase(kStatusLimit, client, sandbox_id);
}

// A failed reading stays an error and does not become false, so the caller can tell "not running"
// from "not known".
Result<bool> cloud_task_is_running(std::string_view sandbox_id, const CloudEnv& env) {
  return QV_TRY(cloud_task_status(sandbox_id, env)) == CloudTaskPhase::kRunning;
}

Result<void> request_cloud_task_stop(std::string_view sandbox_id, const CloudEnv& env) {
  // Forgets the task's credential however the stop ends.
  struct Forget {
    // An own copy of the id, used by the destructor on every way out, including a failure to build
    // the client just below.
    std::string task_id;
    ~Forget() { forget_task_credential(task_id); }
  } forget{std::string(sandbox_id)};
  auto client = QV_TRY(cloud_client_for_sandbox(sandbox_id, env));
  if (client.credential) {
    std::lock_guard lock(client.credential->state_mutex);
    if (client.credential->state == TaskCredentialState::kRefused) client.credential = nullptr;
  }
  const nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // Kept as a Result instead of being unwrapped with QV_TRY, which would return on failure before
  // the credential is voided.
  auto stopped = send_checked(kStopLimit, "POST", client, task_path(sandbox_id, "/stop"), &body);
  void_task_credential(client.credential);
  if (!stopped) return fail(stopped.error());
  return ok();
}

Result<std::optional<Error>> stop_cloud_task(std::string_view sandbox_id, const CloudEnv& env) {
  auto services = cloudflare_sandbox_services(env);
  // Not a recursion: the services object as first argument selects the store's overload.
  auto outcome = QV_TRY(stop_cloud_task(*services, sandbox_id));
  return std::move(outcome.problem);
}

Result<void> delete_cloud_task(std::string_view sandbox_id, const CloudEnv& env,
                               std::optional<std::chrono::milliseconds> time_limit) {
  // Done before the client is built, because the deletion is to go with the workspace key and not
  // with the task's credential. The credential therefore stays forgotten even if the deletion
  // fails.
  forget_task_credential(sandbox_id);
  const auto client = QV_TRY(cloud_client_for_sandbox(sandbox_id, env));
  const auto answer = QV_TRY(send_for_status(time_limit.value_or(client.request_time_limit),
                                             "DELETE", client, task_path(sandbox_id)));
  // Has to precede the general status check; it lets a repeated deletion succeed.
  if (answer.status == 404) return ok();
  if (auto error = cloud_sandbox_status_error(answer.status, answer.body)) return fail(*error);
  return ok();
}

Result<StatusAndBody> send_task_request(const CloudSandboxClient& client, std::string_view method,
                                        std::string_view path, const nlohmann::ordered_json* body) {
  return send_for_status(client.request_time_limit, method, client, path, body);
}

}  // namespace quorvel::sandbox
