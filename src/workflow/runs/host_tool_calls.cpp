/*
 * Passes a guard or release request on to tool admission, framing its payload with the database,
 * session, workspace, scope and permission mode it came with.
 */
#include "workflow/runs/host_operations.h"
#include "workflow/runs/tool_admission.h"

namespace quorvel::workflow {

Result<Reply> HostWorkflowOperations::guard_or_release(const RoutedRequest& request) {
  const auto& context = request.context;
  // No executor, or one without the callback, counts as not stopped.
  const bool stopped = context.executor && context.executor->requests_stopped &&
                       context.executor->requests_stopped();
  return admit_or_release_tool({context.database_path, context.session_id, request.workspace_key,
                                request.scope_id, context.permission_mode, stopped},
                               request.payload);
}

}  // namespace quorvel::workflow
