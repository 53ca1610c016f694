// Shipping a project's start commit to the cloud sandbox service: the
// request that names the project's baseline repository and issues a push
// token, the forced push of the start commit there, and the git
// configuration lookups that give the task's commit identity.
//
// The push token lives in memory for one push only: it reaches git through
// its environment (an extra HTTP header for that remote), never a command
// line or the log. The remote must be a URL of the service's own host, and
// git may speak only https to it (http for a loopback service).
//
// Threads: any; every call blocks for its request or child.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "sandbox/cloudflare/cloud_client.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kUnsafeBaselineRemote =
    "The cloud sandbox named a baseline remote quorvel will not push to.";
inline constexpr std::chrono::seconds kStartPushTimeLimit{600};

struct BaselineRepository {
  std::string name;
  std::string remote;
  std::string token;  // never logged or written
  bool home_bundles = false;
};

// "/v1/repos/baseline" {"project": key}; the reply's members checked in the
// order name, remote, token.
Result<BaselineRepository> request_baseline_repository(const CloudSandboxClient& client,
                                                       std::string_view project_key);
Result<BaselineRepository> read_baseline_reply(const nlohmann::ordered_json& reply);

// The first 24 hex digits of SHA-256 over "{workspace}\n{repository}".
std::string cloud_project_key(std::string_view workspace_id, std::string_view repository);

// "refs/quorvel/start/{id}" and "quorvel/start-{id}".
std::string start_ref_name(std::string_view session_id);
std::string start_branch_name(std::string_view session_id);

// Whether git may be handed `remote` for the service at `base_url`: the
// same scheme, host and port, no white space or control characters.
bool is_service_remote(std::string_view base_url, std::string_view remote);

// The push's arguments: the slow-transfer limits, no hooks, only the
// remote's own protocol, then "push --no-recurse-submodules --force",
// "--end-of-options", the remote and the refspecs in the order given.
std::vector<std::string> build_start_push_args(std::string_view remote,
                                               const std::vector<std::string>& refspecs);

// Pushes the session's start ref to the baseline under its own name and as
// the start branch; 600 s at most.
Result<void> push_start_commit(const std::filesystem::path& project, std::string_view session_id,
                               const BaselineRepository& baseline, std::string_view base_url,
                               std::chrono::seconds time_limit = kStartPushTimeLimit);

// `git config --get {key}` in the project, trimmed; none when unset, blank
// or git fails.
std::optional<std::string> git_config_value(const std::filesystem::path& project,
                                            std::string_view key);

}  // namespace quorvel::sandbox
