// The workflow events for the interface: "workflow_changed" with the session
// id (or "*") as its payload after a run changed, and "workflow_error"
// {"sessionId","message"} after a failed request the user started from the
// Orchestration command. `WorkflowChangeNotifier` folds the bursts of change
// notices that traces cause: a session's first notice is emitted 250 ms
// later, notices arriving meanwhile give at most one more emission per
// 250 ms window, then the session is idle again. It keeps one set of pending
// sessions and at most one timer, whatever the number of sessions or notices.
//
// Threads: every member may be called from any thread; emissions happen on
// the runtime's worker pool, outside the notifier's lock.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "harness/pi/emission.h"
#include "platform/runtime/runtime.h"

namespace quorvel::workflow {

inline constexpr std::string_view kWorkflowChanged = "workflow_changed";
inline constexpr std::string_view kWorkflowError = "workflow_error";
inline constexpr std::chrono::milliseconds kChangeWindow{250};

Result<void> emit_workflow_changed(pi::EventEmitter& emitter, std::string_view session_id);
Result<void> emit_workflow_error(pi::EventEmitter& emitter, std::string_view session_id,
                                 std::string_view message);

class WorkflowChangeNotifier {
 public:
  // `emitter` and `runtime` must outlive the notifier.
  WorkflowChangeNotifier(pi::EventEmitter& emitter, runtime::Runtime& runtime);
  ~WorkflowChangeNotifier();
  WorkflowChangeNotifier(const WorkflowChangeNotifier&) = delete;
  WorkflowChangeNotifier& operator=(const WorkflowChangeNotifier&) = delete;

  void notify(std::string_view session_id);
  // Sessions waiting for an emission, for tests.
  std::size_t pending() const;

 private:
  struct State {
    pi::EventEmitter& emitter;
    runtime::Runtime& runtime;
    mutable std::mutex mutex;
    // Session -> whether another notice came after its emission was scheduled.
    std::map<std::string, bool, std::less<>> sessions;
    runtime::Timer timer;
    bool closed = false;
  };
  static void schedule(const std::shared_ptr<State>& state);
  static void tick(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace quorvel::workflow
