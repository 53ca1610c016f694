// What the host's workflow operations share, private to src/workflow/runs:
// reading a request's members, its store and preflight, the classifier's
// view of a run, and the services' gate runner and classifier. Each
// operation's own steps stay in its file (host_start, host_step_cycle,
// host_judge, host_tool_calls; the services, "probe" and "trace" in
// host_operations).
//
// Threads: any.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/runs/host_operations.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow::host {

// The member `key` of `payload`, or null when it is absent or null.
const Json* present_member(const Json& payload, std::string_view key);
// A copy of the member `key`, or a JSON null.
Json member_or_null(const Json& value, std::string_view key);

Result<store::WorkflowStore> open_request_store(const RoutedRequest& request);
stages::PreflightServices* preflight_of(const RoutedRequest& request);

// The user's words of a session, from its stored events; none when they
// cannot be read.
std::vector<std::string> user_words(const HostServices& services, const std::string& session_id);
// What the classifier may read of a goal and the user's turns.
Json classifier_state(const WorkflowRun& run);

Result<std::unique_ptr<stages::GateRunner>> gate_runner_for(const HostServices& services,
                                                            const RoutedRequest& request);
std::optional<intake::ClassifierBackend> classifier_of(const HostServices& services,
                                                       const WorkflowRequestContext& context);

// A request's intake classifier, loaded at its first use and kept for the
// rest of the request (that there is none included). One request's thread.
class ClassifierCell {
 public:
  ClassifierCell(const HostServices& services, const WorkflowRequestContext& context)
      : services_(services), context_(context) {}
  const std::optional<intake::ClassifierBackend>& get() {
    if (!loaded_) loaded_.emplace(classifier_of(services_, context_));
    return *loaded_;
  }

 private:
  const HostServices& services_;
  const WorkflowRequestContext& context_;
  std::optional<std::optional<intake::ClassifierBackend>> loaded_;
};

}  // namespace quorvel::workflow::host
