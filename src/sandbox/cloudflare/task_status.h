// A cloud task's phase, its stop and its deletion. A session's task has the
// session's sandbox id as its id. A reading that says "stopped" voids the
// task's credential, so no later request presents a stopped task's token.
// No answer is cached.
//
// Threads: any; every call blocks for its requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sandbox/cloudflare/cloud_client.h"
#include "sandbox/cloudflare/cloud_request.h"
#include "sandbox/store/cloud_services.h"

namespace quorvel::sandbox {

struct StatusReading {
  CloudTaskPhase phase = CloudTaskPhase::kMissing;
  std::optional<bool> starting;
};
// `StatusReading { phase: Running, starting: Some(true) }`
std::string debug_text(const StatusReading& reading);

// GET "/v1/tasks/{id}/status".
Result<StatusReading> fetch_cloud_task_status(const CloudSandboxClient& client,
                                              std::string_view task_id,
                                              std::chrono::milliseconds time_limit);
// The phase; "stopped" voids the client's credential when the cache still
// holds it unchanged since before the reading.
Result<CloudTaskPhase> read_cloud_task_phase(std::chrono::milliseconds time_limit,
                                             const CloudSandboxClient& client,
                                             std::string_view task_id);

Result<CloudTaskPhase> cloud_task_status(std::string_view sandbox_id, const CloudEnv& env = {});
Result<bool> cloud_task_is_running(std::string_view sandbox_id, const CloudEnv& env = {});

// Asks the service to stop the task: a lapsed credential is left out (the
// stop goes with the workspace key), a voided one fails before sending;
// afterwards the task's credential is voided and forgotten, however the
// request ended.
Result<void> request_cloud_task_stop(std::string_view sandbox_id, const CloudEnv& env = {});
// The stop of a session's task with its bookkeeping (the store's
// `stop_cloud_task`: runtime task cancelled, stop recorded). The outer
// error: the record could not be read or the stop not recorded; the inner
// one: the cloud side failed, the stop recorded all the same.
Result<std::optional<Error>> stop_cloud_task(std::string_view sandbox_id, const CloudEnv& env = {});
// DELETE "/v1/tasks/{id}" with the workspace key within `time_limit` (the
// client's own when none); 404 counts as deleted.
Result<void> delete_cloud_task(std::string_view sandbox_id, const CloudEnv& env = {},
                               std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// One request within the client's time limit; no status is an error here.
Result<StatusAndBody> send_task_request(const CloudSandboxClient& client, std::string_view method,
                                        std::string_view path,
                                        const nlohmann::ordered_json* body = nullptr);

}  // namespace quorvel::sandbox
