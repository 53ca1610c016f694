#include "workflow/runs/host_operations.h"

#include <fmt/format.h>

#include <deque>
#include <map>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "sandbox/cloudflare/artifact_inspection.h"
#include "settings/app_settings.h"
#include "store/session_events.h"
#include "store/session_index.h"
#include "workflow/log_targets.h"
#include "workflow/stages/added_tests.h"
#include "workflow/stages/plan_screening.h"
#include "workflow/stages/redaction.h"
#include "workflow/engine/gate_findings.h"
#include "workflow/engine/manifests.h"
#include "workflow/engine/plan_results.h"
#include "workflow/store/controls.h"
#include "workflow/intake/goal_risk_questions.h"
#include "workflow/intake/hook_decisions.h"
#include "workflow/intake/hook_questions.h"
#include "workflow/intake/intake_reading.h"
#include "workflow/intake/judge_questions.h"
#include "workflow/intake/judgement_log.h"
#include "workflow/intake/step_judge.h"
#include "workflow/runs/check_changes.h"
#include "workflow/runs/inspected_step.h"
#include "workflow/runs/new_run.h"
#include "workflow/runs/resume_answers.h"
#include "workflow/runs/start_input.h"
#include "workflow/store/lookups.h"
#include "workflow/store/listings.h"
#include "workflow/engine/admission.h"
#include "workflow/engine/apply_result.h"
#include "workflow/engine/issue_tasks.h"
#include "workflow/engine/run_control.h"
#include "workflow/engine/stage_services.h"
#include "workflow/engine/step_result.h"
#include "workflow/engine/ticket.h"
#include "workflow/engine/traces.h"
#include "workflow/runs/tool_admission.h"
#include "workflow/runs/workspace_key.h"
#include "workflow/store/runs.h"

namespace quorvel::workflow {
namespace {

const Json* present_member(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto found = payload.find(key);
  return found == payload.end() || found->is_null() ? nullptr : &*found;
}

// A result for an attempt that already applied one is treated as none: a
// result delivered twice is not applied twice. One kept but never applied
// (its apply was refused) is applied when the driver sends it again.
bool already_recorded(const WorkflowRun& run, const Json& result) {
  const auto id = request_text(result, "id");
  if (!id) return false;
  for (const auto& attempt : run.attempts) {
    if (attempt.id == *id && attempt.receipt_hash) return true;
  }
  return false;
}

inline constexpr std::string_view kTraceTooLarge = "Trace event exceeds limit";
inline constexpr std::string_view kTraceQuarantined = "Workflow evidence is quarantined";

// The session fenced, its workspace or scope retired, or a stop active.
Result<bool> executor_is_retired(store::Connection& connection, const RoutedRequest& request) {
  auto query = QV_TRY(connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM session_fences WHERE session=?1 AND retired=1) OR "
      "EXISTS(SELECT 1 FROM retired_workspaces WHERE session=?1 AND workspace=?2) OR "
      "(?3 IS NOT NULL AND EXISTS(SELECT 1 FROM retired_scopes WHERE session=?1 AND scope=?3)) OR "
      "EXISTS(SELECT 1 FROM session_stops WHERE session=?1 AND active=1)"));
  query.bind(1, request.context.session_id).bind(2, request.workspace_key);
  if (request.scope_id) {
    query.bind(3, *request.scope_id);
  } else {
    query.bind_null(3);
  }
  if (!QV_TRY(query.step())) return false;
  return query.column_int(0) != 0;
}

Result<void> trace_step(const RoutedRequest& request, const Json& event, Json& value,
                        std::uint64_t now_ms) {
  WorkflowRun run = QV_TRY(decode_workflow_run(value));
  if (run.driver != request.driver) return fail(std::string(kExecutorReplaced));
  if (run.workspace != request.workspace_key) return fail(std::string(kDifferentWorkspace));
  if (run.attempts.empty()) return fail(std::string(engine::kNoActiveAttempt));
  QV_TRY_VOID(engine::apply_execution_trace(run.attempts, event, now_ms));
  value = QV_TRY(serialize_workflow_run(run));
  return ok();
}

constexpr std::string_view kHolderPrefix = "This checkout is reserved by";
constexpr std::size_t kTurnTextChars = 1'000;

Result<store::WorkflowStore> open_request_store(const RoutedRequest& request) {
  return store::open_workflow_store(request.context.database_path, store::current_host_epoch());
}

bool entry_is_command(const Json& payload) {
  return request_text(payload, "entry") == std::optional<std::string>("command");
}

stages::PreflightServices* preflight_of(const RoutedRequest& request) {
  const auto& executor = request.context.executor;
  return executor ? executor->preflight.get() : nullptr;
}

bool stopping(const RoutedRequest& request) {
  const auto& executor = request.context.executor;
  return executor && executor->requests_stopped && executor->requests_stopped();
}

std::vector<std::string> user_words(const HostServices& services, const std::string& session_id) {
  if (!services.session_events) return {};
  auto events = services.session_events(session_id);
  if (!events) {
    log::warn(kWorkflowLogTarget, "[workflow] {}: user turns unavailable: {}", session_id,
              events.error().chain());
    return {};
  }
  return collect_user_words(*events);
}

// What the classifier may read of a goal and the user's turns: credentials
// redacted, the goal clipped, the turns clipped each, all within one budget.
Json classifier_state(const WorkflowRun& run) {
  const std::string goal = stages::redact_and_clip(run.goal, kClassifierTextChars);
  std::size_t left = kClassifierTextChars;
  Json turns = Json::array();
  for (auto it = run.user_turns.rbegin(); it != run.user_turns.rend() && left > 0; ++it) {
    std::string turn = stages::redact_and_clip(*it, std::min(left, kTurnTextChars));
    left -= std::min(left, text::count_chars(turn));
    turns.insert(turns.begin(), std::move(turn));
  }
  return Json{{"goal", goal}, {"user_turns", std::move(turns)}};
}

// The active run of this session already driven by the request's driver.
Result<std::optional<WorkflowRun>> driver_run(store::WorkflowStore& store,
                                              const RoutedRequest& request) {
  auto runs = QV_TRY(store::load_active_runs(store, request.context.session_id));
  for (auto& run : runs) {
    if (run.driver == request.driver && store::is_active_status(status_word(run.status))) {
      return std::optional<WorkflowRun>(std::move(run));
    }
  }
  return std::optional<WorkflowRun>();
}

HolderState holder_state(std::string_view status) {
  if (status == "paused") return HolderState::paused;
  if (status == "cancelling") return HolderState::cancelling;
  return HolderState::running;
}

// The holder sentence with the task's title and the holder's age, read
// again after the insert refused; the store's own sentence when the holder
// is gone by then.
std::string describe_holder(store::WorkflowStore& store, const HostServices& services,
                            const std::string& workspace, std::string store_sentence) {
  auto query = store.connection.prepare(
      "SELECT id,session,state FROM runs WHERE workspace=? AND active=1 AND CASE WHEN "
      "json_valid(state) THEN COALESCE(json_extract(state,'$.analysis'),0) ELSE 0 END=0");
  if (!query) return store_sentence;
  query->bind(1, workspace);
  auto found = query->step();
  if (!found || !*found) return store_sentence;
  WorktreeOwned holder;
  holder.run_id = query->column_text(0);
  holder.session_id = query->column_text(1);
  const Json state = Json::parse(query->column_text(2), nullptr, false);
  if (state.is_object()) {
    holder.title = state.value("title", std::string());
    holder.workflow = state.value("workflow", std::string());
    holder.status = holder_state(state.value("status", std::string("running")));
    const auto updated = state.find("updatedAt");
    if (updated != state.end() && updated->is_number_unsigned()) {
      holder.updated_at = updated->get<std::uint64_t>();
    }
  }
  std::optional<std::string> title;
  if (services.session_title) title = services.session_title(holder.session_id);
  return describe_checkout_holder(holder, title, store::now_unix_ms());
}

Result<std::unique_ptr<stages::GateRunner>> gate_runner_for(const HostServices& services,
                                                            const RoutedRequest& request) {
  if (!services.gate_runner) return fail(std::string(stages::kInspectionFailed));
  return services.gate_runner(request.context);
}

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
    std::lock_guard lock(loader_mutex());
    loader = installed_loader();
  }
  return loader ? loader(directory) : std::nullopt;
}

std::optional<intake::ClassifierBackend> classifier_of(const HostServices& services,
                                                       const WorkflowRequestContext& context) {
  return services.load_classifier ? services.load_classifier(context) : std::nullopt;
}

// An issue task hears of a status change of a run that works its issue.
void tell_issue_task(const HostServices& services, const WorkflowRun& before,
                     const WorkflowRun& after) {
  if (!services.issue_task_run_changed || !after.issue || after.status == before.status) return;
  services.issue_task_run_changed(after.session_id, after.status == WorkflowStatus::completed);
}

Json member_or_null(const Json& value, std::string_view key) {
  const Json* found = present_member(value, key);
  return found ? *found : Json();
}

// The key a run's check history is kept under: a sandboxed session's
// "sandbox:{session}" key becomes the key of the project checkout its index
// row names; every other key (and any failed lookup) stays.
std::string resolve_workspace_checkout(const std::string& workspace) {
  constexpr std::string_view kSandboxPrefix = "sandbox:";
  if (!workspace.starts_with(kSandboxPrefix)) return workspace;
  const std::string session_id = workspace.substr(kSandboxPrefix.size());
  auto row = quorvel::store::session_index().find_session_item(session_id);
  if (!row || !*row || !(*row)->harness.is_pi_sandbox()) return workspace;
  auto key = resolve_workspace_key(session_id, (*row)->project_path, false);
  return key ? *key : workspace;
}

// Changes a run through its record form.
template <typename Change>
Result<void> change_run(Json& value, Change&& change) {
  WorkflowRun run = QV_TRY(decode_workflow_run(value));
  QV_TRY_VOID(change(run));
  value = QV_TRY(serialize_workflow_run(run));
  return ok();
}

Result<void> close_attempt(Json& value, std::string_view note) {
  return change_run(value, [&](WorkflowRun& run) -> Result<void> {
    engine::close_interrupted_attempt(run, note, store::now_unix_ms());
    return ok();
  });
}

bool at_failing_test_contract(const WorkflowRun& run) {
  return run.issue && run.route < run.contracts.size() && run.contracts[run.route].expect == Expect::fail;
}

bool is_accepted_plan_attempt(const WorkflowRun& run) {
  if (run.attempts.empty()) return false;
  const auto& last = run.attempts.back();
  return last.status == "completed" &&
         (last.stage == WorkflowStage::plan || last.stage == WorkflowStage::escalate);
}

std::vector<std::string> classifier_turns(const WorkflowRun& run) {
  return classifier_state(run)["user_turns"].get<std::vector<std::string>>();
}

// The classifier's reading of what a verification step did to the checks;
// none when there is nothing to ask, no classifier, or the judge failed.
std::optional<SensorReadings> read_check_changes(const HostServices& services, const RoutedRequest& request,
                                                 const WorkflowRun& run, const Json& result, const Json& inventory,
                                                 const std::string& diff, const std::vector<TextPair>& tests) {
  const Json* advisory = present_member(result, "advisory");
  const bool has_advisory = advisory && advisory->is_array() && !advisory->empty();
  if (run.sensor_baseline.empty() && tests.empty() && !at_failing_test_contract(run) && !has_advisory) {
    return std::nullopt;
  }
  CheckChangeState state =
      build_check_change_state(run.sensors, run.sensor_baseline, member_or_null(result, "sensors"),
                               member_or_null(result, "advisory"), engine::strip_sensor_bodies(run), inventory);
  annotate_check_change_state(state, diff, tests);
  state.repros = reproduction_checks(run, result);
  if (nothing_to_judge(state)) return std::nullopt;
  const auto classifier = classifier_of(services, request.context);
  if (!classifier) return std::nullopt;
  const auto [asked, questions] = intake::judge_check_changes(run.goal, classifier_turns(run), state);
  auto reply = intake::run_judge(asked, questions, "sensors", run.id, *classifier);
  if (!reply) {
    log::warn(kIntakeLogTarget, "[intake] sensors: {}", reply.error().chain());
    return std::nullopt;
  }
  return read_check_change_answers(state, member_or_null(*reply, "answers"));
}

// A freshly accepted plan, screened before the critic sees it: the checks
// the user named that no verification runs (and verifications that cannot
// fail), else the classifier's screen; either sends the plan back once.
Result<WorkflowRun> screen_accepted_plan(const HostServices& services, const RoutedRequest& request,
                                         const store::RunKey& key, WorkflowRun run) {
  if (run.status != WorkflowStatus::running || run.analysis || run.screen_bounces != 0 || run.contracts.empty() ||
      (run.stage != WorkflowStage::critic && run.stage != WorkflowStage::worker) || !is_accepted_plan_attempt(run)) {
    return run;
  }
  // An issue's goal is the issue's text, not the user's words.
  const std::vector<std::string> declined =
      stages::screen_plan_checks(run.issue ? std::string_view() : std::string_view(run.goal), run.user_turns,
                                 run.contracts);
  std::vector<stages::ScreenFinding> findings;
  if (declined.empty()) {
    if (const auto classifier = classifier_of(services, request.context)) {
      Json state = classifier_state(run);
      state["contract"] = QV_TRY(serialize_workflow_run(run))["contracts"];
      Json questions = Json::object();
      for (const auto& question : stages::kScreenQuestions) {
        questions[std::string(question.id)] = {{"type", "noul"}, {"instructions", question.text}};
      }
      auto reply = intake::run_judge(state, questions, "screen", run.id, *classifier);
      if (reply) {
        findings = stages::screen_answer_findings(*reply);
      } else {
        log::warn(kIntakeLogTarget, "[intake] screen: {}", reply.error().chain());
      }
    }
  }
  if (declined.empty() && findings.empty()) return run;
  store::ScreenedContract screened;
  screened.expected_revision = run.revision;
  screened.gate_defects = declined;
  screened.bounce = [](Json& value, const std::vector<std::string>& defects, std::string_view source) {
    return change_run(value, [&](WorkflowRun& changed) -> Result<void> {
      engine::bounce_contract_before_critic(changed, defects, source, store::now_unix_ms());
      return ok();
    });
  };
  screened.bounce_intake = [&](Json& value) {
    return change_run(value, [&](WorkflowRun& changed) -> Result<void> {
      std::vector<std::pair<std::string, double>> found;
      for (const auto& finding : findings) found.emplace_back(finding.id, finding.probability);
      engine::bounce_contract_from_intake(changed, found, store::now_unix_ms());
      return ok();
    });
  };
  return decode_workflow_run(QV_TRY(store::bounce_screened_contract(key, screened)));
}

// From the host's inspection of what a step did to the next ticket, shared
// by "next" (with the step's result, or none when it was delivered before)
// and "resume" (none). Each store change is its own transaction; the
// inspections and the classifier run between them.
Result<Reply> run_step_cycle(const HostServices& services, const RoutedRequest& request, const WorkflowRun& run,
                             const Json* result) {
  const auto& context = request.context;
  const store::RunKey key{context.database_path, run.id, context.session_id};
  const bool resume = request.operation == "resume";
  const bool check_mode =
      !resume && (run.stage == WorkflowStage::verify || run.stage == WorkflowStage::integration_verify);
  auto runner = gate_runner_for(services, request);
  const auto inspect_for = [&](const WorkflowRun& inspected) -> intake::StepInspection {
    if (!runner) return fail(runner.error());
    Json inventory = QV_TRY(stages::inspect_artifact(**runner, inspected.contracts, inspected.evidence_paths));
    std::string diff = QV_TRY(stages::run_gate_diff(**runner));
    return std::pair(std::move(inventory), std::move(diff));
  };

  // The checkout after the step, and the classifier's reading of its answer.
  auto [inspection, judgement] = intake::judge_step_result(
      [&] { return inspect_for(run); }, run, result ? *result : Json(),
      [&] { return classifier_of(services, context); });
  if (!inspection) {
    QV_TRY(store::fail_result_inspection(
        key, run.driver, std::string(store::kResultInspectionFailed) + inspection.error().text(), close_attempt));
    return fail(inspection.error());
  }
  const auto& [inventory, diff] = *inspection;

  std::vector<TextPair> tests;
  if (check_mode && run.project_checks) {
    const Json& before = run.stage == WorkflowStage::integration_verify ? run.baseline : run.route_baseline;
    tests = stages::collect_added_tests(diff, engine::changed_inventory_paths(before, inventory));
  }
  std::optional<SensorReadings> readings;
  if (check_mode && result) readings = read_check_changes(services, request, run, *result, inventory, diff, tests);
  std::optional<std::vector<std::string>> turns;
  if (resume) turns = user_words(services, context.session_id);

  InspectedStepResult input;
  input.database_path = context.database_path;
  input.run_id = run.id;
  input.session_id = context.session_id;
  input.driver = request.driver;
  input.operation = request.operation;
  input.expected_revision = run.revision;
  input.expected_attempts = run.attempts.size();
  if (result) input.result = *result;
  if (check_mode) input.history_key = services.checkout_key ? services.checkout_key(run.workspace) : run.workspace;
  input.tests_added = std::move(tests);
  input.sensor_readings = std::move(readings);
  input.outcome = judgement;
  input.user_turns = std::move(turns);
  input.step_context = inventory;
  const WorkflowRun applied = QV_TRY(decode_workflow_run(QV_TRY(commit_inspected_step_result(input))));
  tell_issue_task(services, run, applied);

  const WorkflowRun screened = QV_TRY(screen_accepted_plan(services, request, key, applied));

  // The checkout again, for the step about to be admitted.
  auto dispatch = inspect_for(screened);
  if (!dispatch) {
    QV_TRY(store::fail_dispatch_inspection(
        key, screened.revision, std::string(store::kDispatchInspectionFailed) + dispatch.error().text(),
        close_attempt));
    return fail(dispatch.error());
  }
  store::NextStepAdmission admission;
  admission.expected_revision = screened.revision;
  admission.stop_requested = stopping(request);
  admission.cancel = [](Json& value) {
    return change_run(value, [](WorkflowRun& changed) {
      return engine::apply_run_control(changed, "cancel", changed.revision, store::now_unix_ms());
    });
  };
  admission.admit = [&](Json& value) {
    return change_run(value, [&](WorkflowRun& changed) {
      return engine::admit_workflow_step(changed, dispatch->first, dispatch->second,
                                         engine::workflow_stage_services(), store::now_unix_ms());
    });
  };
  admission.ticket = [](const Json& committed) -> Result<Json> { return committed; };
  const WorkflowRun committed = QV_TRY(decode_workflow_run(QV_TRY(store::admit_next_step(key, admission))));
  tell_issue_task(services, screened, committed);
  return engine::next_workflow_ticket(committed, store::now_unix_ms());
}

}  // namespace

void install_intake_classifier_loader(IntakeClassifierLoader loader) {
  std::lock_guard lock(loader_mutex());
  installed_loader() = std::move(loader);
}

GoalReading read_goal_risk(const std::optional<intake::ClassifierBackend>& classifier,
                           const std::string& run_id, const Json& state) {
  if (!classifier) return {};
  auto reply = intake::run_judge(state, intake::goal_risk_questions(), "intake", run_id,
                                 *classifier);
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
      return std::unique_ptr<stages::GateRunner>(std::make_unique<stages::SandboxGateRunner>(
          [session = context.session_id](const std::vector<std::string>& arguments,
                                         const std::optional<std::string>& input) {
            return sandbox::inspect_sandbox_artifacts(input, session, arguments);
          }));
    }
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
    return std::pair<bool, bool>(checks.project_checks, checks.deep_checks);
  };
  services.flush_judgement_writes = [] { intake::flush_judgement_writes(); };
  services.checkout_key = resolve_workspace_checkout;
  services.load_classifier = [](const WorkflowRequestContext& context) {
    return installed_classifier(context.working_directory);
  };
  services.read_goal = [](const RoutedRequest& request, const std::string& run_id,
                          const Json& state) {
    return read_goal_risk(installed_classifier(request.context.working_directory), run_id, state);
  };
  return services;
}

void HostWorkflowOperations::flush_judgement_writes() {
  if (services_.flush_judgement_writes) services_.flush_judgement_writes();
}

Result<Reply> HostWorkflowOperations::next(const RoutedRequest& request, WorkflowRun run) {
  if (run.adoption_pending) return fail(std::string(engine::kAwaitingExecutor));
  if (!run.analysis && !request.context.may_write && run.stage != WorkflowStage::analysis) {
    return fail(std::string(kPlanModeAnalysisOnly));
  }
  const Json* result = present_member(request.payload, "result");
  if (result && already_recorded(run, *result)) result = nullptr;
  if (result) {
    // The result is kept on its attempt before anything reads the checkout.
    const Json stored = QV_TRY(store::record_step_result(
        {request.context.database_path, run.id, request.context.session_id}, request.driver,
        [&](Json& value) {
          return change_run(value, [&](WorkflowRun& changed) { return engine::validate_step_result(changed, *result); });
        }));
    run = QV_TRY(decode_workflow_run(stored));
  }
  return run_step_cycle(services_, request, run, result);
}

Result<Reply> HostWorkflowOperations::start(const RoutedRequest& request) {
  const auto& context = request.context;
  {
    auto store = QV_TRY(open_request_store(request));
    if (auto same = QV_TRY(driver_run(store, request))) {
      return engine::next_workflow_ticket(*same, store::now_unix_ms());
    }
  }
  const Json* raw = present_member(request.payload, "start");
  const Json start_value = raw ? *raw : Json();
  auto decoded = decode_start_input(start_value);
  if (!decoded) return fail(std::string(start_decoding_refusal(start_value)));
  const StartInput& start = *decoded;
  const bool command = entry_is_command(request.payload);
  if (!context.may_write && !start.analysis) return fail(std::string(kPlanModeAnalysisOnly));
  if (auto refused = refuse_unrequested_analysis(start, command, context.may_write)) {
    return fail(*refused);
  }
  if (text::trim(start.goal).empty() || start.goal.size() > kMaxGoalBytes) {
    return fail(std::string(kUnboundedGoal));
  }
  const WorkflowSpec* chosen = find_workflow_by_name(context.workflows, start.workflow);
  if (!chosen) return fail(describe_missing_workflow(start.workflow, context.workflows));
  if (auto refused = check_issue_workflow(*chosen, start.issue.has_value(), start.analysis,
                                          command)) {
    return fail(*refused);
  }
  const WorkflowSpec definition =
      QV_TRY(stages::preflight_workflow_models(preflight_of(request), *chosen, context.sandboxed));
  auto runner = QV_TRY(gate_runner_for(services_, request));
  const Json snapshot = QV_TRY(stages::run_artifact_inspection(*runner, {}, {}));
  WorkflowRun run = new_workflow_run(context.session_id, request.workspace_key, context.sandboxed,
                                     start, definition, request.driver, snapshot,
                                     store::now_unix_ms());
  if (services_.check_switches) {
    const auto [project, deep] = services_.check_switches();
    run.project_checks = project && !run.analysis;
    run.deep_checks = deep && !run.analysis;
  }
  run.user_turns = user_words(services_, context.session_id);
  drop_goal_from_user_turns(run);
  const GoalReading reading =
      services_.read_goal ? services_.read_goal(request, run.id, classifier_state(run))
                          : GoalReading{};
  switch (reading.kind) {
    case GoalReading::Kind::no_classifier:
      mark_classifier_off(run);
      break;
    case GoalReading::Kind::reading:
      if (reading.intake) apply_intake_route(run, *reading.intake);
      break;
    case GoalReading::Kind::failed:
      log::warn(kIntakeLogTarget, "[intake] classify: {}", reading.error);
      break;
  }
  const std::string diff = QV_TRY(stages::run_gate_diff(*runner));
  const std::uint64_t now_ms = store::now_unix_ms();
  QV_TRY_VOID(engine::admit_workflow_step(run, run.route_baseline, diff,
                                          engine::workflow_stage_services(), now_ms));
  Reply reply = QV_TRY(engine::next_workflow_ticket(run, now_ms));
  auto store = QV_TRY(open_request_store(request));
  const Json value = QV_TRY(serialize_workflow_run(run));
  auto inserted = store::insert_new_run(store, {value, request.fence_generation});
  if (!inserted) {
    std::string sentence = inserted.error().text();
    if (sentence.starts_with(kHolderPrefix)) {
      return fail(describe_holder(store, services_, run.workspace, std::move(sentence)));
    }
    return fail(inserted.error());
  }
  return reply;
}

Result<Reply> HostWorkflowOperations::resume(const RoutedRequest& request, WorkflowRun run) {
  const auto& context = request.context;
  if (run.driver == request.driver && !run.adoption_pending &&
      store::is_active_status(status_word(run.status))) {
    return engine::next_workflow_ticket(run, store::now_unix_ms());
  }
  auto store = QV_TRY(open_request_store(request));
  if (run.status == WorkflowStatus::paused && (run.pool_extension || run.time_extension)) {
    const auto parsed = parse_limit_choice(request.payload);
    if (const auto* refusal = std::get_if<std::string>(&parsed)) return fail(*refusal);
    const auto* choice = std::get_if<LimitChoice>(&parsed);
    if (!choice) return fail(std::string(kPausedForChoice));
    std::optional<std::uint64_t> said_at;
    std::string said;
    if (services_.session_events) {
      if (auto events = services_.session_events(context.session_id)) {
        for (auto it = events->rbegin(); it != events->rend(); ++it) {
          if (!it->is_top_level()) continue;
          if (const auto* message = std::get_if<events::payload::UserMessage>(&it->payload)) {
            said = message->text;
            said_at = parse_event_time(it->ts);
            break;
          }
        }
      }
    }
    if (!said_at || !run.paused_at || *said_at < *run.paused_at ||
        !user_answer_is_choice(choice->user_choice, said, choice->choice)) {
      return fail(std::string(kChoiceNotTheAnswer));
    }
    const std::uint64_t seen = run.revision;
    const Json stored = QV_TRY(store::transition_run(
        store, run.id, context.session_id, [&](Json& value) -> Result<void> {
          WorkflowRun current = QV_TRY(decode_workflow_run(value));
          QV_TRY_VOID(
              engine::apply_run_control(current, choice->choice, seen, store::now_unix_ms()));
          value = QV_TRY(serialize_workflow_run(current));
          return ok();
        }));
    run = QV_TRY(decode_workflow_run(stored));
  }
  if (auto refused = check_executor_adoption(run)) return fail(*refused);
  if (auto checked =
          stages::preflight_workflow_models(preflight_of(request), run.spec, context.sandboxed);
      !checked) {
    const std::string sentence = checked.error().text();
    const std::uint64_t seen = run.revision;
    QV_TRY(store::transition_run(store, run.id, context.session_id,
                                 [&](Json& value) -> Result<void> {
      WorkflowRun current = QV_TRY(decode_workflow_run(value));
      if (current.revision != seen || !current.adoption_pending) return ok();
      current.status = WorkflowStatus::paused;
      current.adoption_pending = false;
      current.reason = sentence;
      const std::uint64_t now_ms = store::now_unix_ms();
      if (!current.paused_at) current.paused_at = now_ms;
      engine::update_pause_clock(current, now_ms);
      value = QV_TRY(serialize_workflow_run(current));
      return ok();
    }));
    return fail(checked.error());
  }
  if (!run.analysis && !context.may_write && run.stage != WorkflowStage::analysis) {
    return fail(std::string(kPlanModeAnalysisOnly));
  }
  return run_step_cycle(services_, request, run, nullptr);
}

Result<Reply> HostWorkflowOperations::probe(const RoutedRequest& request, const WorkflowRun& run) {
  auto runner = QV_TRY(gate_runner_for(services_, request));
  const Json inventory =
      QV_TRY(stages::inspect_artifact(*runner, run.contracts, run.evidence_paths));
  const auto hash = inventory.find("hash");
  return Reply{{"hash", hash == inventory.end() ? Json() : *hash}};
}
Result<Reply> HostWorkflowOperations::trace(const RoutedRequest& request) {
  auto store = QV_TRY(
      store::open_workflow_store(request.context.database_path, store::current_host_epoch()));
  if (QV_TRY(executor_is_retired(store.connection, request))) {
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
  const Json event = found ? *found : Json();
  if (engine::step_result_text(event).size() > engine::kMaxTraceEventBytes) {
    return fail(std::string(kTraceTooLarge));
  }
  RoutedRequest routed = request;
  routed.driver = *driver;
  const std::uint64_t now_ms = store::now_unix_ms();
  bool recorded = false;
  QV_TRY(store::transition_run(store, *run_id, request.context.session_id,
                               [&](Json& value) -> Result<void> {
    const Json before = value;
    QV_TRY_VOID(trace_step(routed, event, value, now_ms));
    recorded = value != before;
    return ok();
  }));
  return Reply{{"recorded", recorded}};
}
Result<Reply> HostWorkflowOperations::judge(const RoutedRequest& request) {
  const auto& context = request.context;
  std::optional<std::string> run_id = request_text(request.payload, "runId");
  if (run_id && run_id->empty()) run_id.reset();
  const bool live = QV_TRY(store::check_judge_executor(
      context.database_path, context.session_id, request.workspace_key, request.scope_id, run_id));
  const std::string set = request_text(request.payload, "set").value_or("");
  const Json state = member_or_null(request.payload, "state");
  if (engine::step_result_text(state).size() > kMaxJudgeStateBytes) {
    return fail(std::string(kJudgeStateTooLarge));
  }
  if (set == "reader_judge") {
    const Json questions =
        QV_TRY(intake::validate_judge_questions(member_or_null(request.payload, "questions")));
    const std::string branch = request_text(request.payload, "branch").value_or("");
    const WorkflowRun reader =
        QV_TRY(store::find_live_reader_run(context.database_path, context.session_id, branch));
    QV_TRY_VOID(count_reader_classifier_ask(reader.id, branch));
    const Reply none{{"answers", nullptr}, {"calibrated", nullptr}};
    const auto classifier = classifier_of(services_, context);
    if (!classifier) return none;
    auto reply = intake::judge_and_log(state, questions, set, reader.id, *classifier);
    if (!reply) {
      log::warn(kIntakeLogTarget, "[intake] reader_judge: {}", reply.error().chain());
      return none;
    }
    return Reply{{"answers", member_or_null(*reply, "answers")},
                 {"calibrated", member_or_null(*reply, "calibrated")}};
  }
  const auto questions = intake::hook_questions(set, state);
  if (!questions) return fail(fmt::format("Unknown judge set: {}", set));
  const Reply none{{"answers", nullptr}, {"decision", nullptr}};
  const auto classifier = classifier_of(services_, context);
  if (!classifier) return none;
  const std::string subject = live && run_id ? *run_id : context.session_id;
  auto reply = intake::judge_and_log(state, *questions, set, subject, *classifier);
  if (!reply) {
    log::warn(kIntakeLogTarget, "[intake] {}: {}", set, reply.error().chain());
    return none;
  }
  const Json answers = member_or_null(*reply, "answers");
  Json decision = intake::decide_hook(set, answers, state);
  const Json* calibrated = present_member(*reply, "calibrated");
  if (calibrated && calibrated->is_boolean() && !calibrated->get<bool>()) {
    intake::mark_uncalibrated(set, decision);
  }
  return Reply{{"answers", answers}, {"decision", std::move(decision)}};
}

Result<void> count_reader_classifier_ask(const std::string& run_id, const std::string& branch) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, std::uint32_t> asked;
  static std::deque<std::pair<std::string, std::string>> order;
  std::lock_guard lock(mutex);
  auto key = std::make_pair(run_id, branch);
  auto found = asked.find(key);
  if (found == asked.end()) {
    // Bounded: the oldest readers are forgotten first.
    if (order.size() >= kReaderAskEntries) {
      asked.erase(order.front());
      order.pop_front();
    }
    found = asked.emplace(key, 0).first;
    order.push_back(std::move(key));
  }
  if (found->second >= kReaderAskLimit) {
    return fail(fmt::format(
        "This reader has asked the classifier {} times in this run; report from what it has read",
        kReaderAskLimit));
  }
  ++found->second;
  return ok();
}

Result<Reply> HostWorkflowOperations::guard_or_release(const RoutedRequest& request) {
  const auto& context = request.context;
  const bool stopped = context.executor && context.executor->requests_stopped &&
                       context.executor->requests_stopped();
  return admit_or_release_tool({context.database_path, context.session_id, request.workspace_key,
                                request.scope_id, context.may_write, stopped},
                               request.payload);
}

}  // namespace quorvel::workflow
