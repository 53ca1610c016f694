// The reply to the agent-side driver after a request that left the run in
// a new state: the run's status and, while it runs, the ticket of its
// active step (stage, seat definition and prompt, tools, time and token
// allowances, branches and checks). The ticket is rendered from the last
// attempt and never stored.
//
// Reads the run and the fast-mode refusal list; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "workflow/records/workflow_run.h"

namespace quorvel::workflow::engine {

inline constexpr std::string_view kNoNextStep = "Workflow has no next step";
inline constexpr std::string_view kNoActiveTicket = "Workflow has no active ticket";
inline constexpr std::uint64_t kMaxStepMs = 1200000;

using TicketReply = nlohmann::ordered_json;

Result<TicketReply> next_workflow_ticket(const WorkflowRun& run, std::uint64_t now_ms);

// The step's time and token allowances.
std::uint64_t ticket_timeout_ms(const WorkflowRun& run, std::uint64_t now_ms);
std::uint64_t ticket_max_tokens(const WorkflowRun& run);
// The seat prompt of the run's stage.
std::string seat_prompt(const WorkflowRun& run);
// The fast tier JSON of a seat, or null.
nlohmann::ordered_json fast_tier_json(std::string_view provider, std::string_view model, bool fast);

}  // namespace quorvel::workflow::engine
