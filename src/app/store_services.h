// The store's worktree work driven by the git area: the runners, the managed
// worktree paths and the inspection of a worktree, handed to the store
// (which runs no program itself). Call the sources from worker threads.
#pragma once

#include "store/startup_repair.h"
#include "store/worktree_names.h"

namespace quorvel::app {

store::WorktreeRepairServices worktree_repair_services();
store::WorktreeNameSources worktree_name_sources();

}  // namespace quorvel::app
