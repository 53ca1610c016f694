// The GitHub account a session's agent uses through `gh`: the workspace's
// account, written as `gh`'s host file "hosts.yml" in the "gh" folder of the
// workspace's storage (0700, the file 0600, both repaired when their mode is
// wrong), and named to the child by GH_CONFIG_DIR instead of a token in its
// environment, from which inherited GitHub tokens are removed. A workspace
// without an account gets an empty host file; the personal workspace
// without one is left alone, except that a host file left from an account
// it no longer has is removed.
//
// Threads: any; blocks on the file system (call from a worker).
#pragma once

#include "base/result.h"
#include "platform/process/environment.h"
#include "projects/workspaces/workspace_registry.h"

namespace quorvel::harness {

inline constexpr std::string_view kGhFolder = "gh";
inline constexpr std::string_view kGhHostsFile = "hosts.yml";

// {"<host>": {"git_protocol": "https", "oauth_token": ..., "user": ...}},
// two-space indented; "{}" without a token.
std::string gh_hosts_text(const std::optional<projects::GithubIdentity>& account,
                          const std::optional<std::string>& token);

Result<void> prepare_agent_github(process::Environment& env,
                                  const projects::WorkspaceEnv& workspaces,
                                  const projects::Workspace& workspace);

}  // namespace quorvel::harness
