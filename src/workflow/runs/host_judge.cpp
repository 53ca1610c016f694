/*
 * Answers a judge request by putting questions about the sent state to the request's classifier.
 * `judge` checks the executor and bounds the state, then takes one of two paths: "reader_judge"
 * brings its own questions and is rationed by `count_reader_classifier_ask`, while every other set
 * gets its questions from `hook_questions` and a decision on top of the answers. When there is no
 * classifier, or the judgement fails, the reply carries nulls instead of an error.
 */
#include <fmt/format.h>

#include <deque>
#include <map>
#include <mutex>

#include "base/log.h"
#include "settings/app_settings.h"
#include "store/session_events.h"
#include "store/session_index.h"
#include "workflow/engine/issue_tasks.h"
#include "workflow/engine/step_result.h"
#include "workflow/intake/hook_decisions.h"
#include "workflow/intake/hook_questions.h"
#include "workflow/intake/judge_questions.h"
#include "workflow/intake/judgement_log.h"
#include "workflow/log_targets.h"
#include "workflow/runs/host_operation_parts.h"
#include "workflow/runs/host_operations.h"
#include "workflow/runs/start_input.h"
#include "workflow/store/controls.h"
#include "workflow/store/lookups.h"

namespace quorvel::workflow {

using namespace host;

Result<Reply> HostWorkflowOperations::judge(const RoutedRequest& request) {
  const auto& context = request.context;
  std::optional<std::string> run_id = request_text(request.payload, "runId");
  // An empty id counts as absent, so it is neither checked as a run nor used as the judgement's
  // subject below.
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
    // The ask is charged to the run the store finds for this session and branch, not to the
    // payload's "runId".
    const WorkflowRun reader =
        QV_TRY(store::find_live_reader_run(context.database_path, context.session_id, branch));
    // Counting comes before the classifier lookup, so an ask that ends in nulls still uses up the
    // allowance; one with invalid questions does not.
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
  // The run is the subject only if the executor check returned true and an id was sent; otherwise
  // it is the session.
  const std::string subject = live && run_id ? *run_id : context.session_id;
  auto reply = intake::judge_and_log(state, *questions, set, subject, *classifier);
  if (!reply) {
    log::warn(kIntakeLogTarget, "[intake] {}: {}", set, reply.error().chain());
    return none;
  }
  const Json answers = member_or_null(*reply, "answers");
  Json decision = intake::decide_hook(set, answers, state);
  const Json* calibrated = present_member(*reply, "calibrated");
  // Only an explicit false marks the decision; a missing, null or non-boolean member leaves it as
  // decided.
  if (calibrated && calibrated->is_boolean() && !calibrated->get<bool>()) {
    intake::mark_uncalibrated(set, decision);
  }
  return Reply{{"answers", answers}, {"decision", std::move(decision)}};
}

// The counts are shared by the whole process and guarded by the mutex. Each key stands once in
// `asked` and once in `order`, and the two must change together. With a limit of 3, asks one to
// three raise the count from 0 to 3 and the fourth is refused without raising it.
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
      // Erase before pop, because the key is read from the front of the queue. A forgotten reader
      // that asks again starts from zero.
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

}  // namespace quorvel::workflow
