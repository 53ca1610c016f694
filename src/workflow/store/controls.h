// The run transitions that the driver's requests and the user's controls
// start: each is one run transition (`transition_run`) whose change is a
// guard (an expected revision, the run's driver, a stop flag) around an
// operation of the workflow engine, and the executor stop, which writes the
// session's stop, stop epoch and fence generation without touching the run.
//
// The engine's operations are passed in as run operations, since the store
// sits below the engine; the guards that protect a request against a change
// made after its handler read the run are checked here, inside the
// transaction.
//
// Threads: blocking; call on the worker pool. Each call opens its own store
// handle (one thread at a time) and drops it at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/store/runs.h"

namespace quorvel::workflow::store {

inline constexpr std::string_view kChangedBeforeAdmission =
    "Workflow changed before the next step was admitted";
inline constexpr std::string_view kExecutorHasBeenReplaced = "Executor has been replaced";
inline constexpr std::string_view kChangedBeforeStop =
    "The workflow changed; refresh before stopping its executor";
inline constexpr std::string_view kCancelBeforeStop =
    "Cancel the workflow before stopping its executor";
inline constexpr std::string_view kDispatchInspectionFailed =
    "Artifact inspection failed before dispatch: ";
inline constexpr std::string_view kResultInspectionFailed = "Artifact inspection failed: ";

// The identity every transition captures.
struct RunKey {
  std::filesystem::path database_path;
  std::string run_id;
  std::string session_id;
};

// Opens the store with this process's host epoch and runs one transition.
Result<Json> run_transition(const RunKey& key, const RunOperation& operation,
                            TransitionKind kind = TransitionKind::full);

// The issue task bound to a run: told when a transition leaves the run in
// another status than the one recorded with the binding.
struct IssueBinding {
  std::string recorded_status;
  std::function<void(bool completed)> run_changed;
};

// "next" or "resume" after the pre-dispatch inspection passed. `cancel` is
// the engine's cancel control at the run's own revision, `admit` its
// admission guards, `ticket` its ticket for the committed run.
struct NextStepAdmission {
  std::uint64_t expected_revision = 0;
  bool stop_requested = false;
  RunOperation cancel;
  RunOperation admit;
  std::function<Result<Json>(const Json& committed)> ticket;
  std::optional<IssueBinding> issue;
};
Result<Json> admit_next_step(const RunKey& key, const NextStepAdmission& admission);

// `close_attempt` is the engine's close of an interrupted attempt, given the
// reason, which the handler formats (`kDispatchInspectionFailed` + error).
using CloseAttempt = std::function<Result<void>(Json& run, std::string_view reason)>;
Result<Json> fail_dispatch_inspection(const RunKey& key, std::uint64_t expected_revision,
                                      std::string_view reason, const CloseAttempt& close_attempt);
// Guarded by the run's driver as the handler read it instead.
Result<Json> fail_result_inspection(const RunKey& key, std::string_view driver_read,
                                    std::string_view reason, const CloseAttempt& close_attempt);

// A step result from `executor`; `validate` is the engine's validation that
// records it on the run.
Result<Json> record_step_result(const RunKey& key, std::string_view executor,
                                const RunOperation& validate);

// The gate's defects win over the intake's findings; `bounce` is the engine's
// bounce before the critic, given the defects and their source, and
// `bounce_intake` its bounce with the intake's findings.
struct ScreenedContract {
  std::uint64_t expected_revision = 0;
  std::vector<std::string> gate_defects;
  std::function<Result<void>(Json& run, const std::vector<std::string>& defects,
                             std::string_view source)>
      bounce;
  RunOperation bounce_intake;
};
Result<Json> bounce_screened_contract(const RunKey& key, const ScreenedContract& screened);

// Pauses a run awaiting adoption whose seats failed the model preflight.
Result<Json> pause_failed_adoption(const RunKey& key, std::uint64_t expected_revision,
                                   std::string_view preflight_error);
// "extend" or "synthesize" on a paused run: `apply_choice` is the engine's
// control with the choice and the expected revision.
Result<Json> apply_limit_choice(const RunKey& key, const RunOperation& apply_choice);
// "detach" by the run's driver: a settling transition.
Result<Json> detach_run_executor(const RunKey& key);

// A user's control: `apply_control` is the engine's `apply_run_control` with
// the action and the revision the interface showed.
Result<Json> apply_control_transition(const RunKey& key, const RunOperation& apply_control);

// Records the stop of the session's executor: the run must be cancelling
// (or quarantined) and not newer than `expected_revision` shows.
Result<void> record_executor_stop(const RunKey& key, std::uint64_t expected_revision);

// The read-through used by the stop: quarantines every unreadable record of
// the session (the listing's side effect) without building summaries.
Result<void> quarantine_unreadable_session_runs(WorkflowStore& store, std::string_view session_id);

}  // namespace quorvel::workflow::store
