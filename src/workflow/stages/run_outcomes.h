// The run-level outcomes shared by the stage checks and the engine: a run
// blocked (its open branches ended, a blocked verify record appended after a
// completed step), a run paused for the user with the pause clock, the
// branches still open ended, and the compact token text the sentences use.
//
// Pure changes of the run in memory; the store transaction that holds the
// run writes them. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/records/workflow_run.h"

namespace quorvel::workflow::stages {

inline constexpr std::string_view kBlockedBranchAction = "Stopped: the run was blocked";

// 999, 1.5k, 1000k, 2.5M.
std::string format_token_count(std::uint64_t tokens);

// Gives every "running" or "queued" branch `status`, `action` and an end.
void finish_open_branches(std::vector<WorkflowBranch>& branches, std::string_view status,
                          std::string_view action, std::uint64_t now_ms);

// Blocked with `reason`; open branches end; after a completed step (or
// none) a synthetic blocked verify attempt records why. Never in an
// analysis run.
void block_run(WorkflowRun& run, std::string_view reason, std::uint64_t now_ms);

// Paused with `reason` for the user; `verified` is cleared unless kept. The
// pause clock starts unless the last attempt is still running.
void pause_for_user(WorkflowRun& run, std::string_view reason, std::uint64_t now_ms,
                    bool keep_verified = false);

}  // namespace quorvel::workflow::stages
