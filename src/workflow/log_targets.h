// The workflow area's log targets (every library under src/workflow), each
// named once. The texts are what the log file shows in its target column;
// searches and tests read them, so they stay as they are.
#pragma once

#include <string_view>

namespace quorvel::workflow {

inline constexpr std::string_view kWorkflowLogTarget = "qib_lib::workflow";
inline constexpr std::string_view kRunsLogTarget = "qib_lib::workflow::runs";
inline constexpr std::string_view kLaunchLogTarget = "qib_lib::workflow::launch";
inline constexpr std::string_view kIntakeLogTarget = "qib_lib::workflow::intake";
inline constexpr std::string_view kIntakeCacheLogTarget = "qib_lib::workflow::intake::cache";
inline constexpr std::string_view kPreflightLogTarget = "qib_lib::workflow::preflight";
inline constexpr std::string_view kWorkflowStoreLogTarget = "qib_lib::workflow::store";
inline constexpr std::string_view kOrchestrationLogTarget = "qib_lib::orchestration";
inline constexpr std::string_view kIssueTasksLogTarget = "qib_lib::sandbox::issue";

}  // namespace quorvel::workflow
