// The Markdown body of a drafted pull request, written from a run's gate
// evidence summary for a human reviewer: what the gate checked and how each
// check behaved before and after the change, what the checks would miss,
// how much review the change needs, and how to revert it. Every text taken
// from the run is bounded, and the whole body is cut at 60,000 characters
// along line boundaries.
//
// Pure; any thread.
#pragma once

#include <optional>
#include <string>

#include "workflow/summaries/evidence_summary.h"

namespace quorvel::workflow {

inline constexpr std::size_t kPullRequestBodyChars = 60'000;

struct LaterRun {
  std::string title;
  WorkflowStatus status = WorkflowStatus::cancelled;
};

std::string render_pull_request_body(const GateEvidenceSummary& summary,
                                     const std::optional<LaterRun>& later, bool sandbox);

// The lines joined with "\n" and a final "\n"; over `limit` characters, the
// lines that fit and "\n(+{} more in quorvel)" with the number left out.
std::string join_body_lines(const std::vector<std::string>& lines, std::size_t limit);

}  // namespace quorvel::workflow
