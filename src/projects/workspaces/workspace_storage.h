// Per-workspace storage: the private folder "workspaces/{id}" of the data
// directory (0700, never a symbolic link) and the workspace's secrets file
// "credentials.json" (0600), a map from key name to key. The credentials of
// "personal" live directly in the data directory. Keys never leave this
// file except as the results of `read_workspace_credentials` and
// `workspace_credentials`; nothing here logs or reports a key.
//
// Changes to a credentials file are read-modify-writes that the caller makes
// under `workspace_registry_lock()`; readers take no lock, since a write
// replaces the file by a rename.
//
// Threads: any; everything but `parse_string_map` blocks on the file system.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "projects/workspaces/workspace_registry.h"

namespace quorvel::projects {

inline constexpr std::string_view kCredentialsFileName = "credentials.json";
inline constexpr std::string_view kInvalidWorkspaceId = "Invalid workspace ID.";
inline constexpr std::string_view kStorageIsSymlink = "Workspace storage cannot be a symlink.";
inline constexpr std::string_view kCredentialsUnreadable = "Could not read workspace credentials";

using WorkspaceCredentials = std::map<std::string, std::string>;

// "personal", or a UUID as 32 hex digits, 8-4-4-4-12, that in braces, or
// that as a "urn:uuid:" URN; letters in either case.
bool is_allowed_workspace_id(std::string_view id);

// Creates (0700, also re-applied when it exists) and returns the storage
// directory; refuses ids that are not allowed before forming any path.
Result<std::filesystem::path> workspace_storage_dir(const WorkspaceEnv& env,
                                                    std::string_view workspace_id);

// "credentials.json" of the workspace; any id but "personal" must be in the
// registry, and resolving it creates the storage directory.
Result<std::filesystem::path> credentials_path(const WorkspaceEnv& env,
                                               std::string_view workspace_id);

// A JSON object whose values are all strings; the last of repeated names wins.
Result<std::map<std::string, std::string>> parse_string_map(std::string_view bytes);

// A missing file is the empty map; a damaged one is "Could not read
// workspace credentials: {parser's message}".
Result<WorkspaceCredentials> read_workspace_credentials(const std::filesystem::path& path);

// Replaces the file whole through the atomic writer (0600); a failure names
// the file.
Result<void> write_workspace_credentials(const std::filesystem::path& path,
                                         const WorkspaceCredentials& credentials);

// The written form: two-space indented members in name order, "{}" when empty.
std::string credentials_file_text(const WorkspaceCredentials& credentials);

// The stored key, unchanged, or none when missing or only white space.
Result<std::optional<std::string>> workspace_credentials(const WorkspaceEnv& env,
                                                         std::string_view workspace_id,
                                                         std::string_view key_name);

}  // namespace quorvel::projects
