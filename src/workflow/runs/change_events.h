// The workflow events for the interface: "workflow_changed" with the session
// id (or "*") as its payload after a run changed, and "workflow_error"
// {"sessionId","message"} after a failed request the user started from the
// Orchestration command. Traces announce through the session's refresh
// throttle instead, one announcement per 250 ms window.
//
// Threads: any.
#pragma once

#include <string_view>

#include "base/result.h"
#include "harness/pi/emission.h"

namespace quorvel::workflow {

inline constexpr std::string_view kWorkflowChanged = "workflow_changed";
inline constexpr std::string_view kWorkflowError = "workflow_error";

Result<void> emit_workflow_changed(pi::EventEmitter& emitter, std::string_view session_id);
Result<void> emit_workflow_error(pi::EventEmitter& emitter, std::string_view session_id,
                                 std::string_view message);

}  // namespace quorvel::workflow
