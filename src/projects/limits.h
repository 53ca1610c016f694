// The most the project and workspace commands store in "projects.json" and
// the workspace registry: how many projects and workspaces. Chosen so that
// the largest files they allow stay below the size their readers accept
// (`kStateFileSizeCap`); the writers check that size as well, so no change
// leaves a file its own reader refuses. Each entry's texts are bounded
// already: paths and names by the argument reader's rules for short fields,
// workspace names and corpus connections by their own checks.
#pragma once

#include "platform/arguments/argument_values.h"

namespace quorvel::projects {

using command::arg::ListLimit;

inline constexpr ListLimit kProjectsLimit{"The list of projects", 1000};
inline constexpr ListLimit kWorkspacesLimit{"The list of workspaces", 100};

}  // namespace quorvel::projects
