// The application's `WorkflowOperations`: "start" builds a run from the
// driver's start input (its workflow, the model preflight, a snapshot of the
// checkout, the user's own words, the intake reading, the first admitted
// step) and stores it in one insert; "resume" lets a driver take a run up
// again (the user's answer to a pause on its limits, adoption, the
// preflight); "next" keeps the step result the driver reports on its
// attempt. Both then run the step cycle: the checkout inspected while the
// classifier reads the step's answer, a verification step's check changes
// judged, the result applied (with check history), a fresh plan screened,
// the checkout inspected again and the next step admitted, each store change
// its own transaction. "trace" records an execution event on the running
// attempt; "probe" fingerprints
// the checkout; "guard" and "release" admit and release tool calls under the
// workspace's tool lease. "judge" checks the request (retirement, the
// state's size, a set the catalogue knows, a live reader's own questions and
// its allowance), asks the intake classifier, logs the answers and turns a
// named set's answers into its decision; without a classifier, or when it
// fails, the answers are null.
//
// Threads: any; the services are read only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/agent_event.h"
#include "workflow/intake/classifier_route.h"
#include "workflow/records/readings.h"
#include "workflow/runs/request_handler.h"
#include "workflow/stages/artifact_inspection.h"

namespace quorvel::workflow {

inline constexpr std::string_view kPlanModeAnalysisOnly =
    "Plan mode admits read-only analysis workflows only";
inline constexpr std::string_view kChangedBeforeAdmission =
    "Workflow changed before the next step was admitted";
inline constexpr std::size_t kClassifierTextChars = 12'000;
inline constexpr std::size_t kMaxJudgeStateBytes = 64'000;
inline constexpr std::string_view kJudgeStateTooLarge = "Judge state is too large";
inline constexpr std::uint32_t kReaderAskLimit = 40;
inline constexpr std::size_t kReaderAskEntries = 4'096;

// One more classifier question of a run's reader; refused past the limit.
Result<void> count_reader_classifier_ask(const std::string& run_id, const std::string& branch);

// The intake classifier for a working directory; none when intake is off.
using IntakeClassifierLoader =
    std::function<std::optional<intake::ClassifierBackend>(const std::string& working_directory)>;
// The application installs the loader that shares its decision cache; until
// then no request finds a classifier.
void install_intake_classifier_loader(IntakeClassifierLoader loader);

// The intake's reading of a start's goal.
struct GoalReading {
  enum class Kind { no_classifier, reading, failed };
  Kind kind = Kind::no_classifier;
  std::optional<Intake> intake;
  std::string error;  // for `failed`
};

struct HostServices {
  // Where the gate script runs for the request's checkout.
  std::function<Result<std::unique_ptr<stages::GateRunner>>(const WorkflowRequestContext&)>
      gate_runner;
  // The session's stored events.
  std::function<Result<std::vector<events::AgentEvent>>(const std::string& session_id)>
      session_events;
  // The title of a session's index row; none without a row.
  std::function<std::optional<std::string>(const std::string& session_id)> session_title;
  // The "workflowChecks" switches: project checks, deep checks.
  std::function<std::pair<bool, bool>()> check_switches;
  // Waits (bounded) for the judgement writes queued so far.
  std::function<void()> flush_judgement_writes;
  // Tells the issue task that owns a session that a run working its issue
  // changed status, and whether it completed. Unset while the application
  // has no issue tasks.
  std::function<void(const std::string& session_id, bool completed)> issue_task_run_changed;
  // The key check history is recorded under for a run's workspace key (a
  // sandbox's key becomes its project checkout's); the key itself if unset.
  std::function<std::string(const std::string& workspace)> checkout_key;
  // The intake classifier of the request's checkout.
  std::function<std::optional<intake::ClassifierBackend>(const WorkflowRequestContext&)>
      load_classifier;
  // Asks the intake classifier about {"goal","user_turns"} of a new run
  // (judgements logged under the run's id).
  std::function<GoalReading(const RoutedRequest& request, const std::string& run_id,
                            const Json& state)>
      read_goal;
};

// The goal-risk questions asked of `classifier` (none: no classifier).
GoalReading read_goal_risk(const std::optional<intake::ClassifierBackend>& classifier,
                           const std::string& run_id, const Json& state);

// The application's services: the gate runner (on this machine, or in a
// sandboxed session's cloud task), the session store, the settings, and the
// installed intake classifier.
HostServices default_host_services();

class HostWorkflowOperations final : public WorkflowOperations {
 public:
  HostWorkflowOperations() : services_(default_host_services()) {}
  explicit HostWorkflowOperations(HostServices services) : services_(std::move(services)) {}

  Result<Reply> start(const RoutedRequest& request) override;
  Result<Reply> next(const RoutedRequest& request, WorkflowRun run) override;
  Result<Reply> resume(const RoutedRequest& request, WorkflowRun run) override;
  Result<Reply> probe(const RoutedRequest& request, const WorkflowRun& run) override;
  Result<Reply> trace(const RoutedRequest& request) override;
  Result<Reply> judge(const RoutedRequest& request) override;
  Result<Reply> guard_or_release(const RoutedRequest& request) override;
  void flush_judgement_writes() override;

 private:
  HostServices services_;
};

}  // namespace quorvel::workflow
