// The application's `WorkflowOperations`: "guard" and "release" admit and
// release tool calls under the workspace's tool lease; the operations that
// need the workflow engine ("start", "next", "resume", "probe", "trace",
// "judge") are refused with `kEngineUnavailable` until it is built in.
//
// Threads: any; stateless.
#pragma once

#include <string_view>

#include "workflow/runs/request_handler.h"

namespace quorvel::workflow {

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
