// Revoking the team-service keys this computer no longer uses. A key stays valid
// at the service until it is revoked there, so the credentials file keeps
// every such key until the service has confirmed its revocation: keys that
// lost their place to a newer sign-in ("#replaced-"), minted keys nobody
// claimed ("#unclaimed-"), the keys of a removed workspace and those of a
// storage folder no registered workspace owns.
//
// Keys are secrets: nothing here logs or returns one. Requests to the
// service are never made under `workspace_registry_lock()`.
//
// Threads: any; every call blocks on the file system and the network.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "projects/workspaces/workspace_registry.h"

namespace quorvel::projects {

// True when the key no longer works at the service: it answered 2xx, or 404
// naming a vault or organisation that is gone; false otherwise, with a
// warning logged.
bool revoke_device_key(std::string_view base_url, std::string_view key);

// The service address of a team-service key name: the text after "nimbra@",
// cut at its first "#", before its last "/"; none when that is empty or the
// "/" is missing or last.
std::optional<std::string> key_name_service_address(std::string_view name);

// A minted key that will not be used: revoked, or else kept as
// "nimbra@{base}/{corpus}#unclaimed-{id}" in the credentials of the given
// workspace (of "personal" when it is absent or gone) for a later sweep.
void discard_minted_key(const WorkspaceEnv& env, std::string_view base_url,
                        std::string_view corpus_id, std::string_view key,
                        const std::optional<std::string>& workspace_id);

// Revokes the team-service keys of the file at `path` but `keep_name` and
// any entry holding the same key, and forgets those the service confirmed.
// Returns how many could not be revoked.
std::size_t revoke_replaced_keys(const std::filesystem::path& path,
                                 const std::optional<std::string>& keep_name);
// The same, for the "#unclaimed-" entries only.
std::size_t revoke_unclaimed_keys(const std::filesystem::path& path);

// After a workspace was removed or deleted: revokes all the team-service
// keys left in its credentials file.
void revoke_removed_workspace_keys(const WorkspaceEnv& env, const std::string& workspace_id);

// Once per launch: the unclaimed keys of every workspace, and every key of
// a storage folder that no registered workspace owns.
void sweep_keys_at_launch(const WorkspaceEnv& env);
// The walk over "workspaces" of the data directory; returns the count of
// keys still live.
std::size_t sweep_workspace_key_files(const std::filesystem::path& data_dir,
                                      const WorkspaceRegistry& registry, bool registry_exists);

}  // namespace quorvel::projects
