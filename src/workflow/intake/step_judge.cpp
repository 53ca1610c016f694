/*
 * Decides whether a finished step deserves a classifier question, asks it and turns the reply into
 * a typed judgement. judge_step filters by status, stage and what the step's own output already
 * settles, and loads the classifier only after that. It then hands over to one of three askers,
 * which share a pattern: redact and clip the text, call run_judge with a fixed question set, and
 * log a warning and give no judgement if the call fails. judge_step_result runs this beside the
 * checkout inspection and returns both.
 */
#include "workflow/intake/step_judge.h"

#include "base/log.h"
#include "platform/runtime/bounded_pool.h"
#include "workflow/engine/step_result.h"
#include "workflow/engine/worker_results.h"
#include "workflow/intake/judgement_log.h"
#include "workflow/log_targets.h"
#include "workflow/stages/redaction.h"

namespace quorvel::workflow::intake {
namespace {

// A question with only a type and a plain instruction, for answers that need no list of criteria.
Json bare(std::string_view type, std::string_view instructions) {
  return Json{{"type", type}, {"instructions", instructions}};
}

// The ids "kind", "retry_same_seat" and "human_needed" are read back by judge_stop_cause, and
// `seat_output` in the wording is the key of the state it sends. Renaming one side alone loses the
// answer or leaves the question pointing at nothing.
Json stop_cause_questions() {
  const auto criterion = [](std::string_view what, std::string_view not_for,
                            std::vector<std::string> examples) {
    return Json{{"what", what}, {"not_for", not_for}, {"examples", std::move(examples)}};
  };
  return Json{
      {"kind",
       {{"type", "choice"},
        {"instructions",
         {{"question", "Why did the seat stop, according to `seat_output`?"},
          {"focus", "Pick the cause the text states."}}},
        {"criteria",
         {{"environment",
           criterion(
               "A tool, toolchain, binary or runtime the task needs is missing from the machine",
               "A file missing from the repository, or a command that ran and failed",
               {"cargo is not on PATH", "no WebView in this sandbox"})},
          {"needs_user_context",
           criterion(
               "The seat asks the user for a decision, artefact or fact it cannot find in the tree",
               "A question the seat could answer by reading more",
               {"I need a screen recording of the built app"})},
          {"plan_defect", criterion("The contract's scope, paths or verification cannot produce "
                                    "the goal; a different contract is "
                                    "needed",
                                    "A worker that did not finish inside a valid contract",
                                    {"events.ts is frozen but must be regenerated"})},
          {"verification_failed",
           criterion("The change is in place but a named test or command fails",
                     "A change that was never made",
                     {"5 of 6 tests pass; the dry-run test still writes"})},
          {"done_already",
           criterion("The seat reports the work is already complete or the diff is empty", "",
                     {"The worktree already has this change from the previous run"})},
          {"other", nullptr}}}}},
      {"retry_same_seat", bare("noul",
                               "Would running the same seat again with the same contract and "
                               "environment plausibly succeed, "
                               "according to `seat_output`?")},
      {"human_needed", bare("noul",
                            "Does `seat_output` describe something only a person with the machine "
                            "or product can supply?")},
  };
}

// Both questions compare or read the two state keys set in verify_judgement, `verification` and
// `worker_summary`, so the wording and those keys must change together.
Json verification_questions() {
  return Json{
      {"overclaims",
       bare("noul",
            "Does `worker_summary` claim a test or check passed that `verification` shows "
            "failing, or that `verification` never ran?")},
      {"unfinished", bare("noul",
                          "Does `worker_summary` admit anything deferred, skipped, partial or left "
                          "for a follow-up?")},
  };
}

// The criteria run from mildest to most serious, the same order as the three names caveat_level
// gives.
Json materiality_question() {
  return Json{{"materiality",
               {{"type", "score"},
                {"instructions", "How much do the caveats in `verdict_reason` matter to the goal?"},
                {"criteria",
                 Json::array({"Cosmetic or stylistic; the goal is met",
                              "Worth a follow-up; the goal is met with a gap the user should know",
                              "Part of the goal is unmet or unproven"})}}}};
}

// value() throws on anything but an object, hence the check first. A reply without answers gives
// null.
Json answers_of(const Json& reply) {
  return reply.is_object() ? reply.value("answers", Json()) : Json();
}

// Every element an object whose "exit" is the integer 0; an empty list passes.
bool every_check_passed(const Json& verification) {
  // A step with no "verification" field arrives here as null and does not pass, unlike an empty
  // list.
  if (!verification.is_array()) return false;
  for (const auto& check : verification) {
    if (!check.is_object() || !check.contains("exit")) return false;
    const Json& exit = check["exit"];
    // The type is tested before the value is read, because get would throw on a string. An exit of
    // "0" or 0.0 therefore counts as not passed.
    if (!exit.is_number_integer() || exit.get<std::int64_t>() != 0) return false;
  }
  return true;
}

// Searches backwards for the newest worker attempt on the run's current route, so work from an
// earlier route is not judged. If that attempt has no result the summary is empty; older attempts
// are not tried.
std::string worker_summary(const WorkflowRun& run) {
  for (auto attempt = run.attempts.rbegin(); attempt != run.attempts.rend(); ++attempt) {
    if (attempt->stage == WorkflowStage::worker && attempt->route == run.route)
      return attempt->result.value_or("");
  }
  return "";
}

StepJudgement verify_judgement(const WorkflowRun& run, const Json& step_result,
                               const ClassifierBackend& classifier) {
  // The checks are turned into text so that they go through the same redaction and clipping as the
  // summary.
  const std::string verification = compact(step_result.value("verification", Json()));
  const Json state = {
      {"verification", stages::redact_and_clip(verification, kSeatTextChars)},
      {"worker_summary", stages::redact_and_clip(worker_summary(run), kSeatTextChars)}};
  auto reply = run_judge(state, verification_questions(), "verify", run.id, classifier);
  if (!reply) {
    log::warn(kIntakeLogTarget, "[intake] verify: {}", reply.error().text());
    // An empty StepJudgement holds monostate, which means no judgement.
    return {};
  }
  const Json answers = answers_of(*reply);
  return VerifyReading{answer_probability(answers, "overclaims"),
                       answer_probability(answers, "unfinished")};
}

StepJudgement caveats_judgement(const WorkflowRun& run, const Json& parsed,
                                const ClassifierBackend& classifier) {
  // A verdict without a text reason is still asked about, with an empty reason.
  const std::string reason =
      parsed.is_object() && parsed.contains("reason") && parsed["reason"].is_string()
          ? parsed["reason"].get<std::string>()
          : "";
  const Json state = {{"verdict_reason", stages::redact_and_clip(reason, kSeatTextChars)}};
  auto reply = run_judge(state, materiality_question(), "caveats", run.id, classifier);
  if (!reply) {
    log::warn(kIntakeLogTarget, "[intake] caveats: {}", reply.error().text());
    return {};
  }
  const Json answers = answers_of(*reply);
  // The score stays 0.0 when the reply holds no number for it, and caveat_level reads that as
  // "minor".
  double score = 0.0;
  if (answers.is_object() && answers.contains("materiality") &&
      answers["materiality"].is_object()) {
    const Json& value = answers["materiality"].value("score", Json());
    if (value.is_number()) score = value.get<double>();
  }
  return Caveats{caveat_level(score)};
}

}  // namespace

// Each bound belongs to the level above it: 0.74 is "minor", 0.75 is "notable" and 1.5 is
// "material".
std::string caveat_level(double score) {
  if (score < 0.75) return "minor";
  if (score < 1.5) return "notable";
  return "material";
}

// Asks all three triage questions in one call. The cause is the essential answer: without it the
// result is none, even if the two probabilities came back.
std::optional<StopCause> judge_stop_cause(const ClassifierBackend& classifier,
                                          std::string_view subject, std::string_view seat_output) {
  const Json state = {{"seat_output", stages::redact_and_clip(seat_output, kSeatTextChars)}};
  auto reply = run_judge(state, stop_cause_questions(), "triage", subject, classifier);
  if (!reply) {
    log::warn(kIntakeLogTarget, "[intake] triage: {}", reply.error().text());
    return std::nullopt;
  }
  const Json answers = answers_of(*reply);
  auto [cause, confidence] = answer_choice(answers, "kind");
  if (cause.empty()) return std::nullopt;
  return StopCause{std::move(cause), confidence, answer_probability(answers, "retry_same_seat"),
                   answer_probability(answers, "human_needed")};
}

StepJudgement judge_step(const WorkflowRun& run, const Json& step_result,
                         const ClassifierLoader& classifier) {
  // Comparing Json with Json lets a missing or non-text status simply fail the test; asking
  // value() for a string would throw on a number.
  if (!step_result.is_object() || step_result.value("status", Json()) != Json("completed"))
    return {};
  const std::string text = step_result.contains("text") && step_result["text"].is_string()
                               ? step_result["text"].get<std::string>()
                               : "";
  Json parsed;
  switch (run.stage) {
    case WorkflowStage::worker: {
      auto reply = engine::parse_step_json(text);
      // This status is the one the seat wrote in its own reply, not the step's status tested
      // above. A step can complete while its worker reports that it stopped short, and only that
      // case goes on to triage.
      if (reply && reply->is_object() && reply->value("status", Json()) == Json("completed"))
        return {};
      // A missing tool is recognised from the text itself, so no classifier call is spent on it.
      if (engine::looks_like_missing_tool(text)) return {};
      break;
    }
    case WorkflowStage::verify:
      // A failed check already speaks for itself; the summary is questioned only when every check
      // passed.
      if (!every_check_passed(step_result.value("verification", Json()))) return {};
      break;
    case WorkflowStage::judge:
    case WorkflowStage::integration_judge: {
      auto reply = engine::parse_step_json(text);
      if (!reply || !reply->is_object() ||
          reply->value("verdict", Json()) != Json("accept-with-caveats"))
        return {};
      // Copied out because `reply` ends with this block, while caveats_judgement needs the verdict
      // after the switch.
      parsed = *reply;
      break;
    }
    // Other stages, such as plan and research, ask nothing.
    default:
      return {};
  }
  // Called only once a question is certain to be asked. The loader may be an empty function, and
  // calling that would throw.
  const auto backend = classifier ? classifier() : std::nullopt;
  if (!backend) return {};
  if (run.stage == WorkflowStage::worker) {
    if (auto cause = judge_stop_cause(*backend, run.id, text)) return *cause;
    return {};
  }
  if (run.stage == WorkflowStage::verify) return verify_judgement(run, step_result, *backend);
  return caveats_judgement(run, parsed, *backend);
}

std::pair<StepInspection, StepJudgement> judge_step_result(
    const std::function<StepInspection()>& inspect, const WorkflowRun& run, const Json& step_result,
    const ClassifierLoader& classifier) {
  // A short local read, on the fan-out pool; the future waits for it even
  // when the judge half throws.
  auto inspection = runtime::in_fanout(inspect);
  // Runs before get(), which blocks; waiting for the inspection first would put the two halves one
  // after the other.
  StepJudgement judgement = judge_step(run, step_result, classifier);
  return {inspection.get(), std::move(judgement)};
}

}  // namespace quorvel::workflow::intake
