// The pause clock of a run: while the run waits (paused without a running
// step, needing reconciliation, or ended) "pausedAt" holds when it began to
// wait; when it runs again the wait is added to "pausedMs", so that time
// budgets count only working time. Every run transition brings it up to date.
//
// Threads: pure; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

namespace quorvel::workflow {

// `now_ms`: milliseconds since the Unix epoch. A clock earlier than
// "pausedAt" adds nothing; "pausedMs" saturates at its largest value.
void update_pause_clock(nlohmann::json& run, std::uint64_t now_ms);

}  // namespace quorvel::workflow
