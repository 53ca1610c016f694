/*
 * Answers the interface's questions about finished work: a run's receipt, a pull request draft,
 * and the lessons of a project. The receipt path loads a run, may compare it with the checkout,
 * condenses both into a `GateEvidenceSummary` and turns that into JSON. The other commands first
 * work out which workspace or project the session belongs to and use that key for their reads.
 * Null is a normal answer meaning there is nothing to show; failures travel as errors.
 */
#include "workflow/commands/receipt_commands.h"

#include <limits>

#include "base/app_data_dir.h"
#include "store/session_index.h"
#include "workflow/runs/launch_registry.h"
#include "workflow/runs/workspace_key.h"
#include "workflow/stages/lessons/settle_lesson.h"
#include "workflow/store/workflow_store.h"
#include "workflow/summaries/checkpoints.h"
#include "workflow/summaries/lessons.h"
#include "workflow/summaries/project_keys.h"
#include "workflow/summaries/pull_request_draft.h"
#include "workflow/summaries/receipt_view.h"
#include "workflow/summaries/run_views.h"

namespace quorvel::workflow::engine {
namespace {

using OrderedJson = nlohmann::ordered_json;

Result<std::filesystem::path> database_path() {
  return store::workflow_database_path(QV_TRY(app_data_dir()));
}

OrderedJson gate_json(const GateReceipt& gate) {
  OrderedJson value = json::to_tree(gate);
  // `to_tree` gives the plain form of the gate; these two keys are then set from their own
  // builders, the same ones the receipt's top level uses, so both levels have one shape.
  value["checks"] = check_list_json(gate.checks);
  value["tierReasons"] = tier_reasons_json(gate.tier_reasons);
  return value;
}

// Names the ended states one by one, so a status added later counts as unfinished, and its receipt
// gets no checkout comparison, until it is listed here.
bool finished(WorkflowStatus status) {
  return status == WorkflowStatus::completed || status == WorkflowStatus::blocked ||
         status == WorkflowStatus::cancelled;
}

Result<::quorvel::store::SharedSessionRows> index_rows() {
  return ::quorvel::store::session_index().session_index_snapshot();
}

Result<std::string> workspace_key_of(std::string_view session_id, std::string_view directory) {
  return resolve_workspace_key(session_id, directory, false);
}

// Binds the application's session index and key resolver. An empty optional means the session has
// no project; a failed lookup is an error.
Result<std::optional<std::string>> session_project(const std::filesystem::path& database_path,
                                                   std::string_view session_id) {
  return workflow_command_project(database_path, session_id, index_rows, workspace_key_of);
}

bool is_sandbox_key(const std::string& key) { return key.starts_with(kSandboxKeyPrefix); }

}  // namespace

OrderedJson receipt_view_json(const GateEvidenceSummary& summary) {
  OrderedJson value;
  value["runId"] = summary.run_id;
  value["status"] = json::to_tree(summary.status);
  value["summary"] = summary.summary;
  // Always present, null when there is no final attempt. Both branches are spelled as
  // `OrderedJson` because `?:` needs one common type.
  value["finalAttemptId"] =
      summary.final_attempt_id ? OrderedJson(*summary.final_attempt_id) : OrderedJson();
  value["finalChecks"] = check_list_json(summary.final_checks);
  // This key and the next appear only when they say something: a cut of 0 leaves `finalChecksCut`
  // out, a cut of 3 writes 3. Readers must take a missing key as 0 or false.
  if (summary.final_checks_cut != 0) value["finalChecksCut"] = summary.final_checks_cut;
  if (summary.recorded_before_receipts) value["recordedBeforeReceipts"] = true;
  // Set to an array before the loop, so a run without gates gives `[]` and not null.
  value["gates"] = OrderedJson::array();
  for (const auto& gate : summary.gates) value["gates"].push_back(gate_json(gate));
  value["gatesDropped"] = summary.gates_dropped;
  value["tier"] = json::to_tree(summary.tier);
  value["tierReasons"] = tier_reasons_json(summary.tier_reasons);
  value["readings"] = evidence_notes_json(summary.readings);
  value["misses"] = evidence_notes_json(summary.misses);
  value["revert"] = revert_json(summary.revert);
  value["policy"] = policy_json(summary.policy);
  value["skippedByReview"] = summary.skipped_by_review;
  value["drift"] = drift_json(summary.comparison);
  return value;
}

Result<OrderedJson> workflow_receipt_reply(const std::filesystem::path& database_path,
                                           std::string_view session_id, std::string_view run_id,
                                           std::optional<std::uint64_t> revision, bool compare) {
  // The largest accepted revision is 9223372036854775807, the top of a signed 64-bit integer; one
  // more is refused here, before it reaches the loader.
  if (revision &&
      *revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // A run that is not this task's gets its own error even when the revision is bad too.
    QV_TRY_VOID(require_task_run(database_path, run_id, session_id));  // checked first
    return fail(std::string(kInvalidCheckpointRevision));
  }
  const ReceiptRun loaded =
      QV_TRY(load_run_for_receipt(database_path, run_id, session_id, revision));
  // An analysis run has no receipt: the answer is null, not an error.
  if (loaded.run.analysis) return OrderedJson();
  std::optional<CheckoutComparison> comparison;
  // The checkout is compared only on request, for the run's current state and once it has ended. A
  // given revision shows a past state, and an unfinished run can still change the files, so in
  // both cases `comparison` stays empty.
  if (compare && !revision && finished(loaded.run.status)) {
    comparison = compare_receipt_checkout(database_path, loaded.run, {}, loaded.latest,
                                          local_checkout_states());
  }
  return receipt_view_json(summarize_gate_evidence(loaded.run, comparison));
}

void add_receipt_commands(std::vector<command::Command>& commands) {
  using namespace command::arg;
  constexpr auto kTask = command::CommandKind::kAsynchronous;
  commands.push_back(command::make_command(
      "workflow_receipt", kTask,
      [](const std::string& session_id, const std::string& run_id,
         const std::optional<std::uint64_t>& revision, bool compare) -> Result<command::Json> {
        const auto path = QV_TRY(database_path());
        return workflow_receipt_reply(path, session_id, run_id, revision, compare);
      },
      text("sessionId"), text("runId"), optional_u64("revision"), yes_no("compare")));
  commands.push_back(command::make_command(
      "workflow_pr_draft", kTask,
      [](const std::string& session_id, const std::optional<std::string>& cwd,
         const std::vector<std::string>& paths) -> Result<command::Json> {
        // A checkout that no longer resolves (removed, say) has no draft.
        std::string key = std::string(kSandboxKeyPrefix) + session_id;
        // Without a directory the key stays the sandbox prefix followed by the session id; with
        // one, the resolved key replaces it.
        if (cwd) {
          // Tested by hand and not with `QV_TRY`, which would turn a failed lookup into the
          // command's error.
          auto resolved = resolve_workspace_key(session_id, *cwd, false);
          if (!resolved) return command::Json(nullptr);
          key = std::move(*resolved);
        }
        const auto path = QV_TRY(database_path());
        // No draft while the task still has work under way, a launch included.
        if (QV_TRY(session_has_active_run(path, session_id))) return command::Json(nullptr);
        const auto draft = QV_TRY(
            draft_workflow_pull_request(path, session_id, key, paths, local_checkout_states()));
        // The run test and the draft itself may fail with an error, but having no draft to offer
        // is null, as in the two cases above.
        if (!draft) return command::Json(nullptr);
        return pull_request_draft_json(*draft);
      },
      text("sessionId"), optional_text("cwd"), texts("paths")));
  commands.push_back(command::make_command(
      "workflow_lessons", kTask,
      [](const std::string& session_id) -> Result<command::Json> {
        const auto path = QV_TRY(database_path());
        const auto project = QV_TRY(session_project(path, session_id));
        OrderedJson list = OrderedJson::array();
        // A sandbox project answers with an empty list here, although `check_health_reply` does
        // report on sandbox keys.
        if (!project || is_sandbox_key(*project)) return list;
        // Lessons are gathered over the project's related keys, while `*project` is also passed on
        // its own as the project asked about.
        const auto keys = lesson_workspace_keys(*project, index_rows, workspace_key_of);
        for (const auto& lesson : QV_TRY(load_workflow_lessons(path, keys, *project))) {
          list.push_back(lesson_json(lesson));
        }
        return list;
      },
      text("sessionId")));
  commands.push_back(command::make_command(
      "workflow_settle_lesson", kTask,
      [](const std::string& session_id, const std::string& id,
         const std::optional<std::string>& line) -> Result<command::Json> {
        const auto path = QV_TRY(database_path());
        const auto project = QV_TRY(session_project(path, session_id));
        // `project` is handed on as an optional, so a session without one is left to
        // `settle_lesson` to judge. The same goes for a missing `line`, which is passed as absent
        // and not as an empty text.
        const auto guide = QV_TRY(stages::settle_lesson(path, project, id, line));
        // The reply is the guide when settling gave one and null otherwise; null is still a
        // success.
        return guide ? command::Json(*guide) : command::Json(nullptr);
      },
      text("sessionId"), text("id"), optional_text("line")));
}

}  // namespace quorvel::workflow::engine
