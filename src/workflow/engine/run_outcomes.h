// The run-level outcomes every stage handler and step admission use: block
// a run, pause it for the user, give the contract its one second chance
// (a retry or a replan), leave a mark for later seats, and block with the
// findings gathered so far.
//
// Pure changes of the run in memory; the store transaction that holds the
// run writes them. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "workflow/records/workflow_run.h"
#include "workflow/stages/run_outcomes.h"

namespace quorvel::workflow::engine {

inline constexpr std::size_t kMaxMarks = 20;
inline constexpr std::size_t kMaxMarkKeyChars = 300;
// Blocked with `reason` (after a completed step a synthetic blocked verify
// attempt records why), and paused with `reason` for the user.
using stages::block_run;
using stages::kBlockedBranchAction;
using stages::pause_for_user;

// One second chance per contract: the first call retries the worker (or
// replans at escalate), the second blocks.
void retry_or_replan(WorkflowRun& run, std::string_view text, bool replan, std::uint64_t now_ms);

// At most 20 marks, one per kind and key; the key trimmed and cut to 300.
void add_run_mark(WorkflowRun& run, std::string_view kind, std::string_view key,
                  std::uint64_t now_ms);

// Blocked with "Partial findings — {message}" and the failed or partial
// reader records.
void block_with_partial_findings(WorkflowRun& run, std::string_view message, std::uint64_t now_ms);

}  // namespace quorvel::workflow::engine
