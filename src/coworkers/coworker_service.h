// The one road of every coworker command to the maker's service: whether
// the project's workspace offers coworkers (remembered per project path for
// 300 s), the project's client, one request through the cloud sandbox's
// sender, and the reading of its reply into a record with one fixed
// sentence when it does not fit. Beside it the coworker id rule and the
// project key that names a project on the service.
//
// Threads: any; requests block the caller. The availability cache has its
// own lock, never held across a request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json_codec.h"
#include "base/result.h"
#include "sandbox/cloudflare/cloud_client.h"

namespace quorvel::coworkers {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kNotOffered = "Coworkers are not on this workspace's zuf yet.";
inline constexpr std::string_view kNotACoworkerId = "That is not a coworker's id.";
inline constexpr std::string_view kLogTarget = "qib_lib::sandbox::coworkers";
inline constexpr std::chrono::seconds kAvailabilityLifetime{300};

// Where the service's clients come from (the settings' address and the
// process's workspaces unless a test gives its own), and the clock the
// remembered answers age on.
struct CoworkerEnv {
  sandbox::CloudEnv cloud;
  std::shared_ptr<const Clock> clock = SystemClock::instance();
};

// True when the service offers coworkers to the project's workspace: a
// "/v1/health" reply whose "coworkers" is a whole number of 1 or more.
// Answers are remembered per path text for 300 s; failures are not.
Result<bool> check_coworker_service(std::string_view project, const CoworkerEnv& env = {});
// Forgets every remembered answer (tests).
void forget_coworker_availability();

// The availability check, then the project's cloud client.
Result<sandbox::CloudSandboxClient> coworker_client(std::string_view project,
                                                    const CoworkerEnv& env = {});

// 1 to 64 bytes of ASCII letters, digits, "-" and "_", untrimmed.
bool is_coworker_id(std::string_view text);
Result<void> check_coworker_id(std::string_view text);

// The path resolved through the file system, or as given when it cannot be.
std::string canonical_project_path(std::string_view path);
// The key of `project` for the client (`sandbox::cloud_project_key`): its
// workspace id ("dev" without one) and the canonical path.
std::string project_key_for(const sandbox::CloudSandboxClient& client, std::string_view project);

// "zuf sent a {what} quorvel could not read" with the reading error behind.
Error unreadable_reply(std::string_view what, const Error& reason);

// The whole reply read as one T.
template <typename T>
Result<T> read_service_answer(const Json& value, std::string_view what) {
  auto read = json::read<T>(value.dump());
  if (!read) return fail(unreadable_reply(what, read.error()));
  return read;
}

// The array under `key` of a reply object (null otherwise) read as Ts.
template <typename T>
Result<std::vector<T>> read_record_list(const Json& reply, std::string_view key,
                                        std::string_view what) {
  Json list = nullptr;
  if (reply.is_object()) {
    if (auto found = reply.find(key); found != reply.end()) list = *found;
  }
  return read_service_answer<std::vector<T>>(list, what);
}

}  // namespace quorvel::coworkers
