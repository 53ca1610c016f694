// Ending and disconnecting a workspace's team-service connection, and the
// small pieces the team-service flows share: the key name and address of a
// workspace's connection, and the table of pending sign-ins.
//
// Requests to the service are never made under `workspace_registry_lock()`.
//
// Threads: any; the operations block on the file system and the network.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "base/poisonable.h"
#include "base/result.h"
#include "projects/workspaces/workspace_registry.h"

namespace quorvel::projects {

// A device sign-in waiting for the user's approval, as the interface sees it.
struct DeviceSignIn {
  std::string user_code;
  // The sign-in page, as the address check wrote it.
  std::string verification_url;
  // Whole seconds since the Unix epoch, at most 600 after the start.
  std::uint64_t expires_at = 0;
  std::string device_name;
  // "" for a sign-in that makes a new workspace.
  std::string workspace_id;
  // Target labels ("{workspace} · {corpus}"); at most one is set.
  std::optional<std::string> expects;
  std::optional<std::string> avoids;
  friend bool operator==(const DeviceSignIn&, const DeviceSignIn&) = default;
};

constexpr auto json_schema(json::For<DeviceSignIn>) {
  return json::record<DeviceSignIn>(
      "DeviceSignIn", json::required("userCode", &DeviceSignIn::user_code),
      json::required("verificationUrl", &DeviceSignIn::verification_url),
      json::required("expiresAt", &DeviceSignIn::expires_at),
      json::required("deviceName", &DeviceSignIn::device_name),
      json::required("workspaceId", &DeviceSignIn::workspace_id),
      json::optional("expects", &DeviceSignIn::expects),
      json::optional("avoids", &DeviceSignIn::avoids));
}

// A pending team-service sign-in of one workspace: what the interface was
// shown, the start that owns it, and whether the polling task took an
// approved sign-in over for completion (a cancel then leaves it alone).
struct PendingSignIn {
  DeviceSignIn sign_in;
  std::uint64_t generation = 0;
  bool completing = false;
};
// By workspace id ("" for a new workspace); each change is one map operation
// with the strong guarantee, so a poisoned lock still guards a whole table.
using PendingSignIns = Poisonable<std::map<std::string, PendingSignIn>>;
// The process-wide table, created empty on first use.
PendingSignIns& pending_sign_ins();

enum class PendingSignInCancel { kRemoved, kFinishing, kNone };
// Drops the workspace's pending sign-in unless it is already being completed.
PendingSignInCancel cancel_pending_connection(std::string_view workspace_id);

// (connection key name, base address) of the live connection, else of the
// ended one; none when the workspace has neither.
std::optional<std::pair<std::string, std::string>> service_connection_key(
    const Workspace& workspace);

// Ends the live connection of `workspace` (the caller's copy) whose key
// `key` the service refused. False when there was nothing to end: the key
// was replaced, or the workspace is gone or connected elsewhere. The key is
// revoked first unless the reason says it is dead already or the workspace
// is in use; a key that may still work stays in the credentials.
Result<bool> end_workspace_connection(const WorkspaceEnv& env, std::string_view workspace_id,
                                      std::string_view key, const Workspace& workspace,
                                      NimbraEndReason reason, bool in_use);

// Removes the connection and its ended record; the stored key goes with it
// only when it equals `expected_key`, or, with `drop_empty_entry` and no
// `expected_key`, when the entry holds no key. Nothing is revoked.
Result<WorkspaceRegistry> disconnect_team_service(const WorkspaceEnv& env,
                                                  std::string_view workspace_id,
                                                  const std::optional<std::string>& expected_key,
                                                  bool drop_empty_entry = false);

}  // namespace quorvel::projects
