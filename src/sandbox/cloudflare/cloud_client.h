// The client of the cloud sandbox service: its checked base URL, the
// workspace's team-service key, the one HTTP client every request shares,
// the waiting rules used while no sandbox is free and, for a client that
// serves one task, that task's credential entry (task_credential.h). Also
// how a request is built and which requests are a task's own calls, which
// carry the task's token instead of the workspace key.
//
// The key is read from the workspace's "credentials.json" and never logged.
//
// Threads: any. The functions that read the registry or a sandbox record
// block on the file system.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "platform/http/http_client.h"
#include "projects/workspaces/workspace_registry.h"
#include "sandbox/store/cloud_services.h"

namespace quorvel::sandbox {

// The service's built-in address.
inline constexpr std::string_view kCloudSandboxEndpoint = kBuiltInCloudSandboxUrl;
inline constexpr std::string_view kConnectWorkspace =
    "Sign this project's workspace in to zuf in Settings \u2192 Team to use the cloud sandbox";
inline constexpr std::string_view kOpenAProject =
    "Open a project to see which zuf workspace the cloud sandbox would use";

struct CloudTaskCredential;

// Cheap to copy: a copy shares the HTTP client and the credential entry.
struct CloudSandboxClient {
  // Checked, without trailing slashes.
  std::string base_url;
  // Trimmed, never empty.
  std::string workspace_key;
  // The connection's corpus id, sent as "x-quorvel-vault".
  std::optional<std::string> vault;
  std::chrono::milliseconds request_time_limit{std::chrono::seconds(120)};
  // While no sandbox is free; the last one repeats.
  std::vector<std::chrono::milliseconds> wait_schedule{
      std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(20),
      std::chrono::seconds(30)};
  std::chrono::milliseconds wait_limit{std::chrono::seconds(300)};
  // Longest silence of a command stream; none means the stream's default.
  std::optional<std::chrono::milliseconds> silence_limit;
  const http::Client* http = nullptr;
  // For the task's own calls; none for a project's client.
  std::shared_ptr<CloudTaskCredential> credential;
  // The waits' time and the task credential's times.
  std::shared_ptr<Clock> clock = SystemClock::instance();
};

struct CloudTaskClient {
  CloudSandboxClient client;
  std::string task_id;
};

// The service's address as the settings give it ("cloudSandboxUrl"), else
// the built-in one. Read from the settings file at every call.
std::string configured_cloud_sandbox_url();

// Where clients come from: the service's address (the configured one unless
// a test replaces it) and the workspace registry.
struct CloudEnv {
  // Empty: `configured_cloud_sandbox_url()` at the time of use.
  std::string endpoint;
  // Unset members come from the process's own (resolved_workspace_env).
  projects::WorkspaceEnv workspaces;
};

// Created on first use and kept to the end of the process; a 15 s limit on
// connecting, no overall limit (each request sets its own).
const http::Client& sandbox_http_client();

// Trailing "/" removed, then checked by `validate_cloud_sandbox_url`
// (http only on "localhost", "127.0.0.1" or "[::1]"); the text as written.
Result<std::string> cloud_sandbox_base_url(std::string_view text);
// The environment's address, or the configured one.
std::string endpoint_of(const CloudEnv& env);

struct WorkspaceKey {
  std::string key;
  std::optional<std::string> vault;
};
// The team-service key of the workspace that owns the project.
Result<WorkspaceKey> workspace_key_for_project(std::string_view project_path,
                                               const CloudEnv& env = {});

// The project whose workspace the cloud sandbox would use: the given path
// trimmed, else the first project that is not archived.
Result<std::string> cloud_sandbox_workspace_for_project(const std::optional<std::string>& path,
                                                        const CloudEnv& env = {});

Result<CloudSandboxClient> cloud_sandbox_client_for_project(std::string_view project_path,
                                                            const CloudEnv& env = {});
// The project's client carrying the task's cached credential, if any.
Result<CloudTaskClient> cloud_client_for_task(std::string_view project_path,
                                              std::string_view task_id, const CloudEnv& env = {});
// The client of the project a session's sandbox was made from, carrying the
// credential of the sandbox's task (the task id is the sandbox id).
Result<CloudSandboxClient> cloud_client_for_sandbox(std::string_view sandbox_id,
                                                    const CloudEnv& env = {});

// `base_url + path` with "Authorization: Bearer {workspace key}" and the
// vault header when the client has a vault.
http::Request workspace_key_request(const CloudSandboxClient& client, std::string_view method,
                                    std::string_view path);
// The same with the task's token and no vault header.
http::Request task_token_request(const CloudSandboxClient& client, std::string_view method,
                                 std::string_view path, std::string_view token);

// The client's credential when the request is one of its task's own calls:
// POST ".../exec", ".../stop", ".../checkpoint", ".../fs/{a-z}+" or GET
// ".../status" under "/v1/tasks/{the entry's task id}/", without a query.
std::shared_ptr<CloudTaskCredential> task_call_credential(const CloudSandboxClient& client,
                                                          std::string_view method,
                                                          std::string_view path);

}  // namespace quorvel::sandbox
