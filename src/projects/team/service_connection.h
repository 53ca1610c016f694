// The team-service connection of the workspace that a project belongs to,
// as other areas need it to call the service on that workspace's behalf:
// the service's address, the workspace's key and the corpus (vault) id.
// The key stays in memory only for the caller's request; nothing here logs it.
//
// Threads: any; blocks on the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "projects/workspaces/workspace_registry.h"

namespace quorvel::projects {

struct ServiceConnection {
  std::string base_url;
  std::string key;
  std::string vault_id;
  friend bool operator==(const ServiceConnection&, const ServiceConnection&) = default;
};

// None when the project's workspace is not connected or holds no key for
// its connection; a registry or credentials error is passed on.
Result<std::optional<ServiceConnection>> project_service_connection(const WorkspaceEnv& env,
                                                                    std::string_view project_path);

}  // namespace quorvel::projects
