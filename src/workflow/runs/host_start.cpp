/*
 * Turns a driver's start request into a stored run and its first ticket. The input is decoded and
 * refused first, then the checkout is read and the classifier asked, and the run stays in memory
 * until one insert near the end, so a failure on the way leaves no run row. The store is opened
 * twice, briefly for the lookup of an existing run and again for the insert, so no handle is held
 * through the slow work between. When the insert finds the workspace busy, the holder is looked up
 * again to word the refusal.
 */
#include "base/json_members.h"
#include "base/log.h"
#include "base/text.h"
#include "store/session_index.h"
#include "workflow/engine/admission.h"
#include "workflow/engine/plan_results.h"
#include "workflow/engine/stage_services.h"
#include "workflow/engine/step_result.h"
#include "workflow/engine/ticket.h"
#include "workflow/intake/judgement_log.h"
#include "workflow/log_targets.h"
#include "workflow/runs/host_operation_parts.h"
#include "workflow/runs/host_operations.h"
#include "workflow/runs/new_run.h"
#include "workflow/runs/resume_answers.h"
#include "workflow/runs/start_input.h"
#include "workflow/store/listings.h"
#include "workflow/store/run_rows.h"
#include "workflow/store/runs.h"

namespace quorvel::workflow {
namespace {

using namespace host;

// A payload without an "entry" word compares unequal, so it counts as not being a command.
bool entry_is_command(const Json& payload) {
  return request_text(payload, "entry") == std::optional<std::string>("command");
}

// The active run of this session already driven by the request's driver.
Result<std::optional<WorkflowRun>> driver_run(store::WorkflowStore& store,
                                              const RoutedRequest& request) {
  auto runs = QV_TRY(store::load_active_runs(store, request.context.session_id));
  for (auto& run : runs) {
    // A run of the same session under another driver is passed over; it does not stop this driver
    // from asking for a run of its own.
    if (run.driver == request.driver && store::is_active_status(status_word(run.status))) {
      return std::optional<WorkflowRun>(std::move(run));
    }
  }
  return std::optional<WorkflowRun>();
}

// Any word other than the two named here, an unknown one included, reads as running.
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
  auto found =
      store::active_workspace_run(store.connection, workspace, store::WorkspaceRuns::kWriters);
  // A lookup that fails is treated like one that finds no holder: the refusal still goes out, in
  // the store's words.
  if (!found || !*found) return store_sentence;
  WorktreeOwned holder;
  holder.run_id = (*found)->id;
  holder.session_id = (*found)->session;
  // Parsing with exceptions off turns damaged text into a value that is not an object, so the
  // sentence is then built from the two ids alone.
  const Json state = Json::parse((*found)->state, nullptr, false);
  if (state.is_object()) {
    // Members that are not text read as absent.
    holder.title = json::text_or_empty(state, "title");
    holder.workflow = json::text_or_empty(state, "workflow");
    const std::string status = json::text_or_empty(state, "status");
    holder.status = holder_state(status.empty() ? "running" : status);
    const auto updated = state.find("updatedAt");
    // A negative, fractional or textual time is left out here, so the conversion below cannot wrap
    // or throw.
    if (updated != state.end() && updated->is_number_unsigned()) {
      holder.updated_at = updated->get<std::uint64_t>();
    }
  }
  std::optional<std::string> title;
  if (services.session_title) title = services.session_title(holder.session_id);
  return describe_checkout_holder(holder, title, store::now_unix_ms());
}

}  // namespace

Result<Reply> HostWorkflowOperations::start(const RoutedRequest& request) {
  const auto& context = request.context;
  {
    auto store = QV_TRY(open_request_store(request));
    // A start repeated by the same driver gets the ticket of the run it already has, before its
    // input is even decoded.
    if (auto same = QV_TRY(driver_run(store, request))) {
      return engine::next_workflow_ticket(*same, store::now_unix_ms());
    }
  }
  // A missing "start" member becomes a JSON null, so the decoder and its refusal handle it like
  // any other malformed input.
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
  // The limit counts bytes, not characters; a goal of exactly kMaxGoalBytes passes, and one of
  // blanks alone is refused.
  if (text::trim(start.goal).empty() || start.goal.size() > kMaxGoalBytes) {
    return fail(std::string(kUnboundedGoal));
  }
  const WorkflowSpec* chosen = find_workflow_by_name(context.workflows, start.workflow);
  if (!chosen) return fail(describe_missing_workflow(start.workflow, context.workflows));
  if (auto refused =
          check_issue_workflow(*chosen, start.issue.has_value(), start.analysis, command)) {
    return fail(*refused);
  }
  // The run is built from the definition the preflight returns, not from the catalogue entry it
  // was given.
  const WorkflowSpec definition =
      QV_TRY(stages::preflight_workflow_models(preflight_of(request), *chosen, context.sandboxed));
  auto runner = QV_TRY(gate_runner_for(services_, request));
  const Json snapshot = QV_TRY(stages::run_artifact_inspection(*runner, {}, {}));
  WorkflowRun run =
      new_workflow_run(context.session_id, request.workspace_key, context.sandboxed, start,
                       definition, request.driver, snapshot, store::now_unix_ms());
  // An analysis run has both switches off whatever the settings say; without the service the run
  // keeps the values it was built with.
  if (services_.check_switches) {
    const auto [project, deep] = services_.check_switches();
    run.project_checks = project && !run.analysis;
    run.deep_checks = deep && !run.analysis;
  }
  // The turns must be in place, and the goal taken out of them, before classifier_state reads the
  // run below.
  run.user_turns = user_words(services_, context.session_id);
  drop_goal_from_user_turns(run);
  // Without the service the default reading stands, whose kind is no_classifier, so the run is
  // marked the same way as when intake is off.
  const GoalReading reading = services_.read_goal
                                  ? services_.read_goal(request, run.id, classifier_state(run))
                                  : GoalReading{};
  switch (reading.kind) {
    case GoalReading::Kind::no_classifier:
      mark_classifier_off(run);
      break;
    case GoalReading::Kind::reading:
      if (reading.intake) apply_intake_route(run, *reading.intake);
      break;
    case GoalReading::Kind::failed:
      // A failed reading does not stop the start: the run goes on without an intake route and is
      // not marked as having the classifier off.
      log::warn(kIntakeLogTarget, "[intake] classify: {}", reading.error);
      break;
  }
  const std::string diff = QV_TRY(stages::run_gate_diff(*runner));
  const std::uint64_t now_ms = store::now_unix_ms();
  QV_TRY_VOID(engine::admit_workflow_step(run, run.route_baseline, diff,
                                          engine::workflow_stage_services(), now_ms));
  // The ticket is made before the insert, so a run whose ticket cannot be made is not stored; the
  // reply goes out once the insert has succeeded.
  Reply reply = QV_TRY(engine::next_workflow_ticket(run, now_ms));
  auto store = QV_TRY(open_request_store(request));
  const Json value = QV_TRY(serialize_workflow_run(run));
  const auto& executor = request.context.executor;
  auto inserted = store::insert_new_run(store, {value, request.fence_generation, request.scope_id,
                                                executor ? executor->requests_stopped : nullptr});
  if (!inserted) {
    std::string sentence = inserted.error().text();
    // A busy workspace is the one error reworded here; others are passed on as they are, kind
    // included.
    if (inserted.error().kind() == ErrorKind::kBusy) {
      return fail(describe_holder(store, services_, run.workspace, std::move(sentence)));
    }
    return fail(inserted.error());
  }
  return reply;
}

}  // namespace quorvel::workflow
