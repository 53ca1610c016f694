// Which workflows a start may use, and the one sentence a user sees when
// the workflow they asked for cannot start (turned off, or a seat's provider
// has no sign-in). The roster is the list of workflows in force.
//
// Threads: pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/records/contract.h"

namespace quorvel::workflow {

// One workflow in force.
struct RosterEntry {
  WorkflowSpec spec;
  bool enabled = false;
  // The model may start it on its own when the session runs the root seat.
  bool armed = false;
  std::vector<std::string> providers_lacking_sign_in;
};

// The name a start asks for: trimmed, and "default" when empty or absent.
std::string start_workflow_name(std::optional<std::string_view> requested);

std::optional<std::string> workflow_start_blocker(const std::vector<RosterEntry>& roster,
                                                  std::string_view name);
// Enabled entries that lack no sign-in, in roster order.
std::vector<WorkflowSpec> runnable_workflows(const std::vector<RosterEntry>& roster);
// Armed entries whose root seat is exactly "provider/model" of the session.
std::vector<WorkflowSpec> armed_workflows_for_model(const std::vector<RosterEntry>& roster,
                                                    const std::optional<std::string>& model);
std::string provider_display_name(std::string_view provider);

}  // namespace quorvel::workflow
