// A cloud task's own credential: a short-lived bearer token the service may
// issue at the task's start, carried by the task's own calls in place of
// the workspace key. One shared entry per task lives in a process-wide
// cache; a background refresher renews it at half its life, and a call that
// finds it expired or refused renews it on demand. When the service will
// not renew it any more the entry lapses (`Refused`): its hook runs once
// and every later call reports the lapse until a new start. A stopped or
// deleted task's entry is voided.
//
// Tokens are never logged. Times are those of the client's clock.
//
// Threads: any. Lock order: the cache lock, then an entry's state lock,
// then its refresher lock; none is held across a request. The renewal lock
// (one renewal of an entry at a time) is held across the token request and
// taken before the others.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "sandbox/cloudflare/cloud_client.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kTaskStopped =
    "This cloud sandbox task was stopped. Start it again to resume.";
inline constexpr std::string_view kCredentialLapsed =
    "The cloud sandbox credential lapsed and zuf would not renew it, so this task is paused with "
    "its workspace kept. Sign in to Nimbra again if it asks, then start the task to resume.";
inline constexpr std::string_view kNoTokenRenewed = "The cloud sandbox renewed no task token";

using WallTime = std::chrono::system_clock::time_point;
using LapseHook = std::function<void(std::string)>;

enum class TaskCredentialState { kIssued, kVoided, kRefused };

struct TaskToken {
  std::string token;
  std::uint64_t generation = 0;
};

struct IssuedCredential {
  std::string token;
  WallTime renew_at;
  WallTime expires_at;
  std::uint64_t generation = 0;
};

struct CloudTaskCredential {
  CloudTaskCredential(std::string task_id, CloudSandboxClient client, LapseHook hook);
  ~CloudTaskCredential();
  CloudTaskCredential(const CloudTaskCredential&) = delete;
  CloudTaskCredential& operator=(const CloudTaskCredential&) = delete;

  const std::string task_id;
  // Renewals go through this client (its own credential is always none).
  const CloudSandboxClient client;
  const LapseHook lapse_hook;

  std::mutex state_mutex;
  TaskCredentialState state = TaskCredentialState::kVoided;
  IssuedCredential issued;   // while kIssued
  std::string refused_text;  // while kRefused

  std::mutex renewal_mutex;
  std::atomic<std::uint64_t> generations{0};

  std::mutex refresher_mutex;
  std::thread refresher;
  std::shared_ptr<std::atomic<bool>> refresher_abandoned =
      std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> refresher_done = std::make_shared<std::atomic<bool>>(false);
};

using CredentialEntry = std::shared_ptr<CloudTaskCredential>;

CredentialEntry find_task_credential(std::string_view task_id);
// Removes the task's entry from the cache and voids it.
void forget_task_credential(std::string_view task_id);
// State `Voided`, token dropped; the refresher is ended.
void void_task_credential(const CredentialEntry& entry);
std::optional<IssuedCredential> snapshot_task_credential(const CredentialEntry& entry);

// Installs the "taskToken" of a start answer as the task's credential,
// reusing the cached entry when it is issued under the same key and vault;
// none (and any old entry forgotten) when the answer carries no token.
CredentialEntry install_task_credential(std::string_view task_id,
                                        const nlohmann::ordered_json& start_answer,
                                        const CloudSandboxClient& client, LapseHook lapse_hook);

// The token, or none when it has expired (`generation` is then the
// entry's); the stopped or lapsed text otherwise.
struct CurrentToken {
  std::optional<TaskToken> token;
  std::uint64_t generation = 0;
};
Result<CurrentToken> current_task_token(const CredentialEntry& entry);
// The current token, renewed first when it has expired.
Result<TaskToken> task_token_for_request(const CredentialEntry& entry);
// Renews the token after the service refused the one of `seen_generation`;
// one renewal at a time, and a token that another renewal already replaced
// is returned as it is. A refusal lapses the entry.
Result<TaskToken> renew_task_credential(const CredentialEntry& entry,
                                        std::uint64_t seen_generation);
Result<TaskToken> store_task_token(const CredentialEntry& entry, std::string token,
                                   std::chrono::milliseconds lifetime);

struct ParsedToken {
  std::string token;
  std::chrono::milliseconds lifetime{0};
};
// {"token", "expiresInMs"} or {"token", "expiresAt"} (a wall time of
// `clock`); none for an empty token or a lifetime under 1 ms.
std::optional<ParsedToken> parse_task_token(const nlohmann::ordered_json& value,
                                            const Clock& clock = *SystemClock::instance());

struct TokenAnswer {
  enum class Kind { kIssued, kRefused, kFailed } kind = Kind::kFailed;
  ParsedToken issued;
  std::optional<std::string> refused_detail;
  std::optional<Error> failure;
};
// POST "/v1/tasks/{id}/token" {} with 10 s: with `current_token` when
// given, else with the workspace key.
TokenAnswer request_task_token(const CredentialEntry& entry,
                               const std::optional<std::string>& current_token);

// For the status reading: under the cache lock, voids and removes the entry
// when the cache still holds this very entry and it is refused, or issued
// with the generation seen before the reading (`seen_generation`, none when
// no token was issued then). True when it voided.
bool void_stopped_task_credential(const CredentialEntry& entry,
                                  std::optional<std::uint64_t> seen_generation);

// Ends every refresher still running (at shutdown, after stop_cloud_waits).
void join_task_credential_refreshers();

}  // namespace quorvel::sandbox
