// The application's `WorkflowOperations`: "guard" and "release" admit and
// release tool calls under the workspace's tool lease; "next" applies the
// step result the driver reports and admits the next step in one store
// transaction, then answers with the ticket; "trace" records an execution
// event on the running attempt; the operations still to be connected
// ("start", "resume", "probe", "judge") are refused with `kEngineUnavailable`.
//
// Threads: any; stateless.
#pragma once

#include <string_view>

#include "workflow/runs/request_handler.h"

namespace quorvel::workflow {

inline constexpr std::string_view kPlanModeAnalysisOnly =
    "Plan mode admits read-only analysis workflows only";
inline constexpr std::string_view kChangedBeforeAdmission =
    "Workflow changed before the next step was admitted";
inline constexpr std::string_view kEngineUnavailable =
    "Workflow runs are not available in this build; answer directly with your own tools.";

class HostWorkflowOperations final : public WorkflowOperations {
 public:
  Result<Reply> start(const RoutedRequest& request) override;
  Result<Reply> next(const RoutedRequest& request, WorkflowRun run) override;
  Result<Reply> resume(const RoutedRequest& request, WorkflowRun run) override;
  Result<Reply> probe(const RoutedRequest& request, const WorkflowRun& run) override;
  Result<Reply> trace(const RoutedRequest& request) override;
  Result<Reply> judge(const RoutedRequest& request) override;
  Result<Reply> guard_or_release(const RoutedRequest& request) override;
  void flush_judgement_writes() override {}
};

}  // namespace quorvel::workflow
