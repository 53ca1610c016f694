/*
 * Supplies the services behind the host's workflow operations, the helpers those operations share,
 * and the "probe" and "trace" answers. `default_host_services` ties the service slots to the
 * session index, the settings, the gate runners and one process-wide classifier loader. That
 * loader is looked up at each use, so requests find no classifier until
 * `install_intake_classifier_loader` has run, and a later install takes effect from the next
 * lookup. "trace" passes its ownership checks to the store as a fold, while "probe" inspects the
 * artifact through a gate runner.
 */
#include "workflow/runs/host_operations.h"

#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "sandbox/cloudflare/artifact_inspection.h"
#include "settings/app_settings.h"
#include "store/session_events.h"
#include "store/session_index.h"
#include "workflow/engine/issue_tasks.h"
#include "workflow/engine/plan_results.h"
#include "workflow/engine/step_result.h"
#include "workflow/engine/traces.h"
#include "workflow/intake/goal_risk_questions.h"
#include "workflow/intake/intake_reading.h"
#include "workflow/intake/judgement_log.h"
#include "workflow/log_targets.h"
#include "workflow/runs/host_operation_parts.h"
#include "workflow/runs/new_run.h"
#include "workflow/runs/start_input.h"
#include "workflow/runs/workspace_key.h"
#include "workflow/stages/redaction.h"
#include "workflow/store/controls.h"
#include "workflow/store/execution_traces.h"
#include "workflow/store/lookups.h"
#include "workflow/store/runs.h"

namespace quorvel::workflow {
namespace {

// Guards `installed_loader()`; hold it for every read or write of that function's static.
std::mutex& loader_mutex() {
  static std::mutex mutex;
  return mutex;
}
IntakeClassifierLoader& installed_loader() {
  static IntakeClassifierLoader loader;
  return loader;
}

std::optional<intake::ClassifierBackend> installed_classifier(const std::string& directory) {
  IntakeClassifierLoader loader;
  {
    // The loader is copied under the lock and called outside it, so a slow load does not hold up
    // other requests and a loader may itself install another without deadlock.
    std::lock_guard lock(loader_mutex());
    loader = installed_loader();
  }
  return loader ? loader(directory) : std::nullopt;
}

// The key a run's check history is kept under: a sandboxed session's
// "sandbox:{session}" key becomes the key of the project checkout its index
// row names; every other key (and any failed lookup) stays.
std::string resolve_workspace_checkout(const std::string& workspace) {
  constexpr std::string_view kSandboxPrefix = "sandbox:";
  if (!workspace.starts_with(kSandboxPrefix)) return workspace;
  const std::string session_id = workspace.substr(kSandboxPrefix.size());
  auto row = quorvel::store::session_index().find_session_item(session_id);
  // A failed lookup, a session without a row and a row that is not a sandbox one all keep the key
  // unchanged.
  if (!row || !*row || !(*row)->harness.is_pi_sandbox()) return workspace;
  auto key = resolve_workspace_key(session_id, (*row)->project_path, false);
  return key ? *key : workspace;
}

inline constexpr std::string_view kTraceTooLarge = "Trace event exceeds limit";
inline constexpr std::string_view kTraceQuarantined = "Workflow evidence is quarantined";
inline constexpr std::string_view kTraceOtherWorkspace =
    "Workflow belongs to a different workspace";

// The engine's side of a trace: whose run it is, then the event itself.
store::TraceFold trace_fold(const RoutedRequest& request, const std::string& driver,
                            const Json& event, std::uint64_t now_ms) {
  // Both callbacks hold references to the request, driver and event, so the fold must not outlive
  // them; only `now_ms` is copied.
  return {.check = [&request, &driver](const WorkflowRun& run) -> Result<void> {
            if (run.driver != driver) return fail(std::string(kExecutorReplaced));
            if (run.workspace != request.workspace_key)
              return fail(std::string(kTraceOtherWorkspace));
            // The event is applied to the run's attempts, so a run without one is turned away
            // here.
            if (run.attempts.empty()) return fail(std::string(engine::kNoActiveAttempt));
            return ok();
          },
          .apply =
              [&event, now_ms](std::vector<WorkflowAttempt>& attempts) {
                return engine::apply_execution_trace(attempts, event, now_ms);
              }};
}

}  // namespace

namespace host {

// The pointer leads into `payload` and is good only while that value lives unchanged. A payload
// that is not an object has no members.
const Json* present_member(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto found = payload.find(key);
  return found == payload.end() || found->is_null() ? nullptr : &*found;
}

Result<store::WorkflowStore> open_request_store(const RoutedRequest& request) {
  return store::open_workflow_store(request.context.database_path, store::current_host_epoch());
}

// The pointer is borrowed from the executor record and is null without an executor or without its
// preflight; callers must test it.
stages::PreflightServices* preflight_of(const RoutedRequest& request) {
  const auto& executor = request.context.executor;
  return executor ? executor->preflight.get() : nullptr;
}

std::vector<std::string> user_words(const HostServices& services, const std::string& session_id) {
  if (!services.session_events) return {};
  auto events = services.session_events(session_id);
  if (!events) {
    log::warn(kWorkflowLogTarget, "[workflow] {}: user turns unavailable: {}", session_id,
              events.error().chain());
    // A failed read looks to the caller like a session without user words; only the log tells them
    // apart.
    return {};
  }
  return collect_user_words(*events);
}

constexpr std::size_t kTurnTextChars = 1'000;

// What the classifier may read of a goal and the user's turns: credentials
// redacted, the goal clipped, the turns clipped each, all within one budget.
Json classifier_state(const WorkflowRun& run) {
  const std::string goal = stages::redact_and_clip(run.goal, kClassifierTextChars);
  // The turns start with a full allowance of their own; the goal's length is not taken from it.
  std::size_t left = kClassifierTextChars;
  Json turns = Json::array();
  // Walks from the newest turn back, so the oldest are dropped when the allowance runs out. With
  // 1,500 characters left, a newest turn of 1,200 is cut to 1,000, the one before it gets at most
  // 500, and if it fills them the older ones are left out.
  for (auto it = run.user_turns.rbegin(); it != run.user_turns.rend() && left > 0; ++it) {
    std::string turn = stages::redact_and_clip(*it, std::min(left, kTurnTextChars));
    // The inner minimum keeps the unsigned count from wrapping below zero should the clipped text
    // count longer than its cap.
    left -= std::min(left, text::count_chars(turn));
    // Inserting at the front restores oldest-first order.
    turns.insert(turns.begin(), std::move(turn));
  }
  return Json{{"goal", goal}, {"user_turns", std::move(turns)}};
}

Result<std::unique_ptr<stages::GateRunner>> gate_runner_for(const HostServices& services,
                                                            const RoutedRequest& request) {
  if (!services.gate_runner) return fail(std::string(stages::kInspectionFailed));
  return services.gate_runner(request.context);
}

std::optional<intake::ClassifierBackend> classifier_of(const HostServices& services,
                                                       const WorkflowRequestContext& context) {
  return services.load_classifier ? services.load_classifier(context) : std::nullopt;
}

Json member_or_null(const Json& value, std::string_view key) {
  const Json* found = present_member(value, key);
  return found ? *found : Json();
}

}  // namespace host

using namespace host;

// Replaces the earlier loader; an empty one means no classifier from then on. A lookup that has
// already copied the old loader finishes with it.
void install_intake_classifier_loader(IntakeClassifierLoader loader) {
  std::lock_guard lock(loader_mutex());
  installed_loader() = std::move(loader);
}

// Does not return an error: without a classifier the reading is the default one, and a failed
// judgement becomes kind `failed` with the error chain as text. Callers must look at the kind
// before using the reading.
GoalReading read_goal_risk(const std::optional<intake::ClassifierBackend>& classifier,
                           const std::string& run_id, const Json& state) {
  if (!classifier) return {};
  auto reply =
      intake::run_judge(state, intake::goal_risk_questions(), "intake", run_id, *classifier);
  if (!reply) return {GoalReading::Kind::failed, std::nullopt, reply.error().chain()};
  return {GoalReading::Kind::reading, intake::build_intake_reading(*reply), {}};
}

HostServices default_host_services() {
  HostServices services;
  services.issue_task_run_changed = engine::issue_task_run_changed;
  services.gate_runner =
      [](const WorkflowRequestContext& context) -> Result<std::unique_ptr<stages::GateRunner>> {
    // A sandbox's checkout is its cloud task's "/workspace"; the task is the session's.
    if (context.sandboxed) {
      // The session id is copied into the callback because the runner is returned and may be used
      // after `context` is gone.
      return std::unique_ptr<stages::GateRunner>(std::make_unique<stages::SandboxGateRunner>(
          [session = context.session_id](const std::vector<std::string>& arguments,
                                         const std::optional<std::string>& input) {
            return sandbox::inspect_sandbox_artifacts(input, session, arguments);
          }));
    }
    // The interpreter is needed only for the local runner; failing to find it fails the request
    // for a runner.
    const auto interpreter = QV_TRY(stages::gate_interpreter());
    return std::unique_ptr<stages::GateRunner>(
        std::make_unique<stages::LocalGateRunner>(context.working_directory, interpreter));
  };
  services.session_events = [](const std::string& session_id) {
    return quorvel::store::read_session_events(session_id);
  };
  services.session_title = [](const std::string& session_id) -> std::optional<std::string> {
    auto row = quorvel::store::session_index().find_session_item(session_id);
    if (!row || !*row) return std::nullopt;
    return (*row)->title;
  };
  services.check_switches = [] {
    const auto checks = settings::read_app_settings().workflow_checks;
    // Project checks come first, deep checks second; both are plain booleans, so a swap would
    // still compile.
    return std::pair<bool, bool>(checks.project_checks, checks.deep_checks);
  };
  services.flush_judgement_writes = [] { intake::flush_judgement_writes(); };
  services.checkout_key = resolve_workspace_checkout;
  services.load_classifier = [](const WorkflowRequestContext& context) {
    return installed_classifier(context.working_directory);
  };
  services.read_goal = [](const RoutedRequest& request, const std::string& run_id,
                          const Json& state) {
    // Goes straight to the installed loader, so replacing `load_classifier` on the returned
    // services does not change how goals are read.
    return read_goal_risk(installed_classifier(request.context.working_directory), run_id, state);
  };
  return services;
}

void HostWorkflowOperations::flush_judgement_writes() {
  if (services_.flush_judgement_writes) services_.flush_judgement_writes();
}

Result<Reply> HostWorkflowOperations::probe(const RoutedRequest& request, const WorkflowRun& run) {
  auto runner = QV_TRY(gate_runner_for(services_, request));
  const Json inventory =
      QV_TRY(stages::inspect_artifact(*runner, run.contracts, run.evidence_paths));
  const auto hash = inventory.find("hash");
  // An inventory without a hash gives a null "hash" in a successful reply; a failed inspection is
  // an error.
  return Reply{{"hash", hash == inventory.end() ? Json() : *hash}};
}

// The cheap refusals come first: retired executor, missing driver or run id, quarantined run,
// oversized event. Whether the driver and workspace match the run is checked by the fold, against
// the run the store hands it.
Result<Reply> HostWorkflowOperations::trace(const RoutedRequest& request) {
  auto store = QV_TRY(
      store::open_workflow_store(request.context.database_path, store::current_host_epoch()));
  if (QV_TRY(store::executor_is_retired(store.connection, request.context.session_id,
                                        request.workspace_key, request.scope_id))) {
    return fail(std::string(kExecutorRetired));
  }
  const auto driver = request_driver(request.payload);
  if (!driver) return fail(std::string(kMissingDriver));
  const auto run_id = request_text(request.payload, "runId");
  if (!run_id) return fail(std::string(kMissingRunId));
  if (QV_TRY(store::run_is_quarantined(store.connection, *run_id))) {
    return fail(std::string(kTraceQuarantined));
  }
  const Json* found = present_member(request.payload, "event");
  // A missing event goes on as a JSON null, and the engine decides about it. The local copy must
  // stay alive through the recording call, since the fold refers to it.
  const Json event = found ? *found : Json();
  // The limit applies to the event's rendered text, and an event of exactly the limit passes.
  if (engine::step_result_text(event).size() > engine::kMaxTraceEventBytes) {
    return fail(std::string(kTraceTooLarge));
  }
  const bool recorded = QV_TRY(
      store::record_execution_trace(store, *run_id, request.context.session_id,
                                    trace_fold(request, *driver, event, store::now_unix_ms())));
  // A false "recorded" is an ordinary answer, separate from the errors returned above.
  return Reply{{"recorded", recorded}};
}

}  // namespace quorvel::workflow
