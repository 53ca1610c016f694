/*
 * Takes a run from a reported step, or from a resume, to the ticket of its next step. Both
 * operations first bring the stored run up to date and then meet in run_step_cycle, which commits
 * the step, screens a new plan and admits what follows. Store changes are made by callbacks that
 * edit the run's JSON record, while the inspections and classifier questions run outside them.
 * Each stage works on the run decoded from the previous commit and hands its revision on as the
 * expected one, so the order of the stages matters.
 */
#include "base/log.h"
#include "settings/app_settings.h"
#include "store/session_events.h"
#include "store/session_index.h"
#include "workflow/engine/admission.h"
#include "workflow/engine/gate_findings.h"
#include "workflow/engine/issue_tasks.h"
#include "workflow/engine/manifests.h"
#include "workflow/engine/plan_results.h"
#include "workflow/engine/run_control.h"
#include "workflow/engine/stage_services.h"
#include "workflow/engine/step_result.h"
#include "workflow/engine/ticket.h"
#include "workflow/intake/judgement_log.h"
#include "workflow/intake/step_judge.h"
#include "workflow/log_targets.h"
#include "workflow/runs/check_changes.h"
#include "workflow/runs/host_operation_parts.h"
#include "workflow/runs/host_operations.h"
#include "workflow/runs/inspected_step.h"
#include "workflow/runs/new_run.h"
#include "workflow/runs/resume_answers.h"
#include "workflow/runs/start_input.h"
#include "workflow/stages/added_tests.h"
#include "workflow/stages/plan_screening.h"
#include "workflow/store/controls.h"
#include "workflow/store/runs.h"

namespace quorvel::workflow {
namespace {

using namespace host;

// A result for an attempt that already applied one is treated as none: a
// result delivered twice is not applied twice. One kept but never applied
// (its apply was refused) is applied when the driver sends it again.
bool already_recorded(const WorkflowRun& run, const Json& result) {
  // A result without an id cannot be matched to an attempt, so it counts as new and goes on to
  // validation.
  const auto id = request_text(result, "id");
  if (!id) return false;
  for (const auto& attempt : run.attempts) {
    // The id alone is not enough: an attempt with this id but no receipt hash has not applied its
    // result, and the result is taken again.
    if (attempt.id == *id && attempt.receipt_hash) return true;
  }
  return false;
}

// Without an executor, or without its callback, the answer is no.
bool stopping(const RoutedRequest& request) {
  const auto& executor = request.context.executor;
  return executor && executor->requests_stopped && executor->requests_stopped();
}

// An issue task hears of a status change of a run that works its issue.
void tell_issue_task(const HostServices& services, const WorkflowRun& before,
                     const WorkflowRun& after) {
  if (!services.issue_task_run_changed || !after.issue || after.status == before.status) return;
  services.issue_task_run_changed(after.session_id, after.status == WorkflowStatus::completed);
}

// Changes a run through its record form.
template <typename Change>
Result<void> change_run(Json& value, Change&& change) {
  // The record is overwritten after the change and the serialization have both succeeded, so a
  // failing change leaves the caller's JSON as it was.
  WorkflowRun run = QV_TRY(decode_workflow_run(value));
  QV_TRY_VOID(change(run));
  value = QV_TRY(serialize_workflow_run(run));
  return ok();
}

// Handed to the store as the callback for both inspection failures, before and after the step is
// applied, so an attempt ends the same way in either case.
Result<void> close_attempt(Json& value, std::string_view note) {
  return change_run(value, [&](WorkflowRun& run) -> Result<void> {
    engine::close_interrupted_attempt(run, note, store::now_unix_ms());
    return ok();
  });
}

// The bound is tested before the index: with two contracts, a route of 2 gives false instead of
// reading past the end.
bool at_failing_test_contract(const WorkflowRun& run) {
  return run.issue && run.route < run.contracts.size() &&
         run.contracts[run.route].expect == Expect::fail;
}

// Just the latest attempt counts; a plan completed earlier and followed by another attempt of a
// different stage does not qualify.
bool is_accepted_plan_attempt(const WorkflowRun& run) {
  if (run.attempts.empty()) return false;
  const auto& last = run.attempts.back();
  return last.status == "completed" &&
         (last.stage == WorkflowStage::plan || last.stage == WorkflowStage::escalate);
}

// Read out of the classifier's state rather than from the run, so that this question is put with
// the same turns as the others.
std::vector<std::string> classifier_turns(const WorkflowRun& run) {
  return classifier_state(run)["user_turns"].get<std::vector<std::string>>();
}

// The classifier's reading of what a verification step did to the checks;
// none when there is nothing to ask, no classifier, or the judge failed.
std::optional<SensorReadings> read_check_changes(ClassifierCell& classifier_cell,
                                                 const WorkflowRun& run, const Json& result,
                                                 const Json& inventory, const std::string& diff,
                                                 const std::vector<TextPair>& tests) {
  const Json* advisory = present_member(result, "advisory");
  const bool has_advisory = advisory && advisory->is_array() && !advisory->empty();
  // One reason is enough to go on. With no baseline, no added tests and no failing-test contract,
  // a single advisory entry still leads to a question.
  if (run.sensor_baseline.empty() && tests.empty() && !at_failing_test_contract(run) &&
      !has_advisory) {
    return std::nullopt;
  }
  // The state is filled in three steps: sensors and advisories, then the diff and added tests,
  // then the reproductions. The test for nothing to judge has to come after the last, or a step
  // with reproductions alone could be dropped.
  CheckChangeState state = build_check_change_state(
      run.sensors, run.sensor_baseline, member_or_null(result, "sensors"),
      member_or_null(result, "advisory"), engine::strip_sensor_bodies(run), inventory);
  annotate_check_change_state(state, diff, tests);
  state.repros = reproduction_checks(run, result);
  if (nothing_to_judge(state)) return std::nullopt;
  const auto& classifier = classifier_cell.get();
  if (!classifier) return std::nullopt;
  const auto [asked, questions] =
      intake::judge_check_changes(run.goal, classifier_turns(run), state);
  auto reply = intake::run_judge(asked, questions, "sensors", run.id, *classifier);
  // A failed question costs the readings, not the step: the caller commits the result without
  // them.
  if (!reply) {
    log::warn(kIntakeLogTarget, "[intake] sensors: {}", reply.error().chain());
    return std::nullopt;
  }
  return read_check_change_answers(state, member_or_null(*reply, "answers"));
}

// A freshly accepted plan, screened before the critic sees it: the checks
// the user named that no verification runs (and verifications that cannot
// fail), else the classifier's screen; either sends the plan back once.
Result<WorkflowRun> screen_accepted_plan(ClassifierCell& classifier_cell, const store::RunKey& key,
                                         WorkflowRun run) {
  // A plan that was sent back before has a non-zero screen_bounces and passes through unchanged,
  // which keeps the screen from looping. Analysis runs and runs without contracts are not screened
  // either.
  if (run.status != WorkflowStatus::running || run.analysis || run.screen_bounces != 0 ||
      run.contracts.empty() ||
      (run.stage != WorkflowStage::critic && run.stage != WorkflowStage::worker) ||
      !is_accepted_plan_attempt(run)) {
    return run;
  }
  // An issue's goal is the issue's text, not the user's words.
  const std::vector<std::string> declined = stages::screen_plan_checks(
      run.issue ? std::string_view() : std::string_view(run.goal), run.user_turns, run.contracts);
  std::vector<stages::ScreenFinding> findings;
  // The classifier is asked when the plain check found nothing, so declined checks and classifier
  // findings are never both present.
  if (declined.empty()) {
    if (const auto& classifier = classifier_cell.get()) {
      Json state = classifier_state(run);
      // The contracts are taken from the serialized run, so the classifier sees them in the form
      // in which they are stored.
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
  // A missing or failing classifier leaves the findings empty, and the plan then moves on as it
  // is.
  if (declined.empty() && findings.empty()) return run;
  store::ScreenedContract screened;
  // Ties the bounce to the revision that was screened, since the classifier's answer may have
  // taken a while.
  screened.expected_revision = run.revision;
  screened.gate_defects = declined;
  screened.bounce = [](Json& value, const std::vector<std::string>& defects,
                       std::string_view source) {
    return change_run(value, [&](WorkflowRun& changed) -> Result<void> {
      engine::bounce_contract_before_critic(changed, defects, source, store::now_unix_ms());
      return ok();
    });
  };
  // Captures the findings by reference, which holds because the store call below is made while
  // they are still in scope.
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
Result<Reply> run_step_cycle(const HostServices& services, const RoutedRequest& request,
                             const WorkflowRun& run, const Json* result) {
  const auto& context = request.context;
  const store::RunKey key{context.database_path, run.id, context.session_id};
  const bool resume = request.operation == "resume";
  // A resume brings no step answer, so it collects no added tests, asks nothing about checks and
  // sets no history key, even at a verification stage.
  const bool check_mode = !resume && (run.stage == WorkflowStage::verify ||
                                      run.stage == WorkflowStage::integration_verify);
  // A runner that cannot be made is not returned as an error here. It surfaces through
  // inspect_for, so that the failure takes the same path as a failed inspection and the running
  // attempt is closed.
  auto runner = gate_runner_for(services, request);
  const auto inspect_for = [&](const WorkflowRun& inspected) -> intake::StepInspection {
    if (!runner) return fail(runner.error());
    Json inventory =
        QV_TRY(stages::inspect_artifact(**runner, inspected.contracts, inspected.evidence_paths));
    std::string diff = QV_TRY(stages::run_gate_diff(**runner));
    return std::pair(std::move(inventory), std::move(diff));
  };

  // One cell serves the whole request: the step's answer, the check changes and the plan screen
  // all get their classifier from it.
  ClassifierCell classifier(services, context);
  // The checkout after the step, and the classifier's reading of its answer.
  auto [inspection, judgement] =
      intake::judge_step_result([&] { return inspect_for(run); }, run, result ? *result : Json(),
                                [&] { return classifier.get(); });
  // The attempt is closed in a transaction of its own before the error goes back, and nothing of
  // the step's result is applied.
  if (!inspection) {
    QV_TRY(store::fail_result_inspection(
        key, run.driver, std::string(store::kResultInspectionFailed) + inspection.error().text(),
        close_attempt));
    return fail(inspection.error());
  }
  const auto& [inventory, diff] = *inspection;

  std::vector<TextPair> tests;
  if (check_mode && run.project_checks) {
    // Integration verification compares with the baseline of the whole run, a single route's
    // verification with that of the route, so tests added on earlier routes count in the first
    // case.
    const Json& before =
        run.stage == WorkflowStage::integration_verify ? run.baseline : run.route_baseline;
    tests = stages::collect_added_tests(diff, engine::changed_inventory_paths(before, inventory));
  }
  std::optional<SensorReadings> readings;
  if (check_mode && result)
    readings = read_check_changes(classifier, run, *result, inventory, diff, tests);
  // Left unset for "next", which is different from an empty list: a resume reads the user's words
  // again, since they may have said more in the meantime.
  std::optional<std::vector<std::string>> turns;
  if (resume) turns = user_words(services, context.session_id);

  InspectedStepResult input;
  input.database_path = context.database_path;
  input.run_id = run.id;
  input.session_id = context.session_id;
  input.driver = request.driver;
  input.operation = request.operation;
  // For a reported step this is the revision after the result was recorded, because next replaces
  // its run with the stored one. Both expected values date from before the inspection, which ran
  // outside any transaction.
  input.expected_revision = run.revision;
  input.expected_attempts = run.attempts.size();
  if (result) input.result = *result;
  if (check_mode)
    input.history_key =
        services.checkout_key ? services.checkout_key(run.workspace) : run.workspace;
  // The tests are moved away here, so the reading of the check changes above has to be finished by
  // now.
  input.tests_added = std::move(tests);
  input.sensor_readings = std::move(readings);
  input.outcome = judgement;
  input.user_turns = std::move(turns);
  input.step_context = inventory;
  // From here on the committed run is used; the one passed in carries an outdated revision.
  const WorkflowRun applied =
      QV_TRY(decode_workflow_run(QV_TRY(commit_inspected_step_result(input))));
  tell_issue_task(services, run, applied);

  const WorkflowRun screened = QV_TRY(screen_accepted_plan(classifier, key, applied));

  // The checkout again, for the step about to be admitted.
  auto dispatch = inspect_for(screened);
  // Unlike the first inspection's failure, this one comes after the step's result was committed,
  // and that result stays applied. Just the admission of the next step is given up.
  if (!dispatch) {
    QV_TRY(store::fail_dispatch_inspection(
        key, screened.revision,
        std::string(store::kDispatchInspectionFailed) + dispatch.error().text(), close_attempt));
    return fail(dispatch.error());
  }
  store::NextStepAdmission admission;
  admission.expected_revision = screened.revision;
  // Asked after both inspections, so a stop that began while they ran is still noticed before a
  // new step is admitted.
  admission.stop_requested = stopping(request);
  // Passes the record's own revision, so the cancel matches whatever is stored at that moment
  // instead of a revision read earlier.
  admission.cancel = [](Json& value) {
    return change_run(value, [](WorkflowRun& changed) {
      return engine::apply_run_control(changed, "cancel", changed.revision, store::now_unix_ms());
    });
  };
  // Admits against the second inspection, not the first, because the checkout may have changed
  // while the classifier was working.
  admission.admit = [&](Json& value) {
    return change_run(value, [&](WorkflowRun& changed) {
      return engine::admit_workflow_step(changed, dispatch->first, dispatch->second,
                                         engine::workflow_stage_services(), store::now_unix_ms());
    });
  };
  // Hands the committed record back unchanged; the ticket itself is made from it below, once the
  // store call has returned.
  admission.ticket = [](const Json& committed) -> Result<Json> { return committed; };
  const WorkflowRun committed =
      QV_TRY(decode_workflow_run(QV_TRY(store::admit_next_step(key, admission))));
  tell_issue_task(services, screened, committed);
  return engine::next_workflow_ticket(committed, store::now_unix_ms());
}

}  // namespace

// Keeps the driver's result on its attempt and runs the cycle. A run waiting for adoption is
// turned away first, as resume is where adoption is settled.
Result<Reply> HostWorkflowOperations::next(const RoutedRequest& request, WorkflowRun run) {
  if (run.adoption_pending) return fail(std::string(engine::kAwaitingExecutor));
  // Without write access a run that is not an analysis may still report its analysis stage; its
  // other stages are refused.
  if (!run.analysis && !request.context.may_write && run.stage != WorkflowStage::analysis) {
    return fail(std::string(kPlanModeAnalysisOnly));
  }
  const Json* result = present_member(request.payload, "result");
  // A repeated result is dropped, not refused: the cycle still runs and gives the driver its next
  // ticket.
  if (result && already_recorded(run, *result)) result = nullptr;
  if (result) {
    // The result is kept on its attempt before anything reads the checkout.
    const Json stored = QV_TRY(store::record_step_result(
        {request.context.database_path, run.id, request.context.session_id}, request.driver,
        [&](Json& value) {
          return change_run(value, [&](WorkflowRun& changed) {
            return engine::validate_step_result(changed, *result);
          });
        }));
    // The run is read back so that the cycle expects the revision this write produced.
    run = QV_TRY(decode_workflow_run(stored));
  }
  return run_step_cycle(services_, request, run, result);
}

// Lets a driver take up a run in a fixed order: the answer to a limit pause, adoption, the model
// preflight, plan mode, then the cycle. The answer is stored first because the later checks read
// the run as it left it.
Result<Reply> HostWorkflowOperations::resume(const RoutedRequest& request, WorkflowRun run) {
  const auto& context = request.context;
  // The driver that already holds an active run gets its ticket again, without an inspection or a
  // store change.
  if (run.driver == request.driver && !run.adoption_pending &&
      store::is_active_status(status_word(run.status))) {
    return engine::next_workflow_ticket(run, store::now_unix_ms());
  }
  auto store = QV_TRY(open_request_store(request));
  if (run.status == WorkflowStatus::paused && (run.pool_extension || run.time_extension)) {
    // The parse has three outcomes: a refusal to pass on, a choice, or neither, in which case the
    // driver is told that the run waits for one.
    const auto parsed = parse_limit_choice(request.payload);
    if (const auto* refusal = std::get_if<std::string>(&parsed)) return fail(*refusal);
    const auto* choice = std::get_if<LimitChoice>(&parsed);
    if (!choice) return fail(std::string(kPausedForChoice));
    std::optional<std::uint64_t> said_at;
    std::string said;
    if (services_.session_events) {
      if (auto events = services_.session_events(context.session_id)) {
        // Walks back from the newest event and stops at the first top-level user message. An older
        // message is not considered, even if it would match the choice.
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
    // The choice must be the user's own and come after the pause: with paused_at 5000, a message
    // at 4999 is refused and one at 5000 is compared. If no events can be read, said_at stays
    // empty and the choice is refused.
    if (!said_at || !run.paused_at || *said_at < *run.paused_at ||
        !user_answer_is_choice(choice->user_choice, said, choice->choice)) {
      return fail(std::string(kChoiceNotTheAnswer));
    }
    // Taken before the transaction and passed in place of the current revision, so the choice is
    // checked against the run as it was when the answer was examined.
    const std::uint64_t seen = run.revision;
    const Json stored = QV_TRY(
        store::transition_run(store, run.id, context.session_id, [&](Json& value) -> Result<void> {
          WorkflowRun current = QV_TRY(decode_workflow_run(value));
          QV_TRY_VOID(
              engine::apply_run_control(current, choice->choice, seen, store::now_unix_ms()));
          value = QV_TRY(serialize_workflow_run(current));
          return ok();
        }));
    run = QV_TRY(decode_workflow_run(stored));
  }
  if (auto refused = check_executor_adoption(run)) return fail(*refused);
  // Checks the definition stored with the run, not today's catalogue, so later edits to a workflow
  // do not alter a run under way.
  if (auto checked =
          stages::preflight_workflow_models(preflight_of(request), run.spec, context.sandboxed);
      !checked) {
    const std::string sentence = checked.error().text();
    const std::uint64_t seen = run.revision;
    QV_TRY(
        store::transition_run(store, run.id, context.session_id, [&](Json& value) -> Result<void> {
          WorkflowRun current = QV_TRY(decode_workflow_run(value));
          // A run that has moved on, or is no longer waiting for adoption, is left untouched; the
          // driver gets the preflight error all the same.
          if (current.revision != seen || !current.adoption_pending) return ok();
          current.status = WorkflowStatus::paused;
          current.adoption_pending = false;
          current.reason = sentence;
          const std::uint64_t now_ms = store::now_unix_ms();
          // An earlier pause time is kept, so a run paused at 3000 that fails here at 9000 still
          // counts from 3000. The clock is updated after status and time are set, as it works from
          // the changed run.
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
  // With no result the cycle has no step answer to judge; it inspects the checkout, refreshes the
  // user's turns and admits the next step.
  return run_step_cycle(services_, request, run, nullptr);
}

}  // namespace quorvel::workflow
