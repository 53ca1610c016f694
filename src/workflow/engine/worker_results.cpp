/*
 * Turns a worker's step result into the run's next state: on to verify, a pause for the user, or a
 * retry or replan. apply_worker_result handles moved files first, then the baseline exits, then a
 * completed status, and leaves every other text to stop_worker, which chooses by the reason for
 * the stop. record_sensor_baseline separately stores the results of the sensor checks. The last
 * entry of run.attempts is taken as the worker's own, so that list must not be empty.
 */
#include "workflow/engine/worker_results.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "workflow/engine/run_outcomes.h"
#include "workflow/engine/seat_brief.h"
#include "workflow/engine/step_result.h"
#include "workflow/engine/vocabulary.h"

namespace quorvel::workflow::engine {

using text::count_chars;
using text::take_chars;
using text::trim;
namespace {

constexpr std::size_t kBaselineTailChars = 4000;
constexpr double kSureReading = 0.8;
constexpr double kRetryReading = 0.6;

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes of non-ASCII text can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A missing key becomes null, so the records built from it always carry the same keys.
AnyJson copied_or_null(const AnyJson& entry, const char* key) {
  const auto* value = member(entry, key);
  return value ? *value : AnyJson();
}

std::string backticked(const std::vector<std::string>& commands) {
  std::string joined;
  for (const auto& command : commands) {
    if (!joined.empty()) joined += ", ";
    joined += "`" + command + "`";
  }
  return joined;
}

void drop_sensors(WorkflowRun& run, const std::vector<std::string>& commands) {
  // The list and the bodies are keyed by the same command text and must lose an entry together.
  std::erase_if(run.sensors, [&](const std::string& sensor) { return contains(commands, sensor); });
  for (const auto& command : commands) run.sensor_bodies.erase(command);
}

void stop_worker(WorkflowRun& run, std::string_view text, std::uint64_t now_ms) {
  auto& attempt = run.attempts.back();
  attempt.status = "blocked";
  // Evidence in the worker's own text wins over the reading stored on the run, which is only the
  // fallback.
  std::optional<BlockKind> reading = looks_like_missing_tool(text);
  if (!reading) reading = run.block_kind;
  // Cleared even when unused, so a stored reading serves one stop at most and cannot steer a later
  // one.
  run.block_kind.reset();
  const std::string kind = reading ? reading->kind : "";
  const double confidence = reading ? reading->confidence.value : 0;
  const double retry = reading ? reading->retry.value : 0;
  if (kind == "environment" && confidence >= kSureReading) {
    if (auto command = detect_missing_command(text)) {
      add_run_mark(run, "environment", *command, now_ms);
    }
    run.reader_stops.push_back(attempt.id);
    pause_for_user(run,
                   fmt::format("{}\n\nThis reads as a missing tool or runtime ({:.2f}): nothing a "
                               "retry or a replan can supply. Install it, then Resume to put a "
                               "worker back on the same contract.",
                               text, confidence),
                   now_ms);
  } else if (kind == "done_already" && confidence >= kSureReading) {
    // Replaces the "blocked" set above: the run moves on just as it does after a completed result,
    // and verify has to check the claim.
    attempt.status = "completed";
    run.stage = WorkflowStage::verify;
    run.verified.reset();
  } else if (kind == "needs_user_context" && confidence >= kSureReading) {
    run.reader_stops.push_back(attempt.id);
    pause_for_user(run,
                   fmt::format("{}\n\nIntake read this as a question only you can answer ({:.2f}). "
                               "Answer it in this task, then Resume: the next worker gets your "
                               "answer and the same contract.",
                               text, confidence),
                   now_ms);
  } else if (kind == "verification_failed" && confidence >= kSureReading &&
             retry >= kRetryReading) {
    // Both thresholds must hold to pass false here. With confidence 0.85, a retry value of 0.6
    // gets here, while 0.5 falls to the last branch and passes true, as do unsure or unknown
    // readings.
    retry_or_replan(run, text, false, now_ms);
  } else {
    retry_or_replan(run, text, true, now_ms);
  }
}

}  // namespace

void record_sensor_baseline(WorkflowRun& run, const AnyJson& result) {
  const auto* entries = member(result, "sensorBaseline");
  // The first non-empty baseline stays; later results are ignored until apply_worker_result clears
  // it.
  if (!run.sensor_baseline.empty() || !entries || !entries->is_array()) return;
  for (const auto& entry : *entries) {
    const std::string tail = text_member(entry, "tail").value_or("");
    // Measured before the cut, since the stored tail no longer shows it. A tail of 5000 characters
    // keeps its last 4000 and is marked truncated; a short one stays marked if the entry already
    // said so.
    const bool cut = count_chars(tail) > kBaselineTailChars;
    AnyJson record;
    record["command"] = copied_or_null(entry, "command");
    record["exit"] = copied_or_null(entry, "exit");
    record["timedOut"] = copied_or_null(entry, "timedOut");
    record["permissionDenied"] = copied_or_null(entry, "permissionDenied");
    record["tail"] = last_chars(tail, kBaselineTailChars);
    record["truncated"] = cut || true_member(entry, "truncated");
    run.sensor_baseline.push_back(std::move(record));
  }
}

std::optional<BlockKind> looks_like_missing_tool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kPhrases = {
      "command not found",    "is not on path", "not found on path",
      "exited with code 127", "exit code 127",  "exit status 127"};
  // The phrases are lower case, so the text must be too for the search to ignore case.
  const std::string lowered = lower(text);
  for (auto phrase : kPhrases) {
    if (lowered.find(phrase) != std::string::npos) return BlockKind{"environment", 1.0, 0.0, 1.0};
  }
  return std::nullopt;
}

void apply_worker_result(WorkflowRun& run, const AnyJson& result, std::string_view text,
                         std::uint64_t now_ms) {
  // Dropped on every path, so no earlier reading outlives a new worker result.
  run.verify_reading.reset();
  std::vector<std::string> moved;
  if (const auto* list = member(result, "baselineMoved"); list && list->is_array()) {
    for (const auto& entry : *list) {
      if (entry.is_string()) moved.push_back(entry.get<std::string>());
    }
  }
  auto& attempt = run.attempts.back();
  if (!moved.empty()) {
    drop_sensors(run, moved);
    // Emptying this lets record_sensor_baseline store a fresh baseline, which it refuses while an
    // old one is present.
    run.sensor_baseline.clear();
    attempt.status = "blocked";
    run.baseline_stops.push_back(attempt.id);
    pause_for_user(run,
                   fmt::format("Before the worker started, the project's own checks changed files "
                               "in the checkout: {}. Those checks are dropped from this run. Put "
                               "back what they wrote (git status shows it), or add it to "
                               ".gitignore, then Resume; the first worker starts on the untouched "
                               "tree.",
                               backticked(moved)),
                   now_ms);
    // Leaves before the text is looked at, so even a "completed" status does not reach verify when
    // files were moved.
    return;
  }
  // Taken only while a single worker attempt counts, because later workers start on a tree that
  // earlier ones may have changed.
  if (const auto* baseline = member(result, "baseline");
      baseline && baseline->is_array() && counted_worker_attempts(run) == 1) {
    run.baseline_checks.clear();
    for (const auto& entry : *baseline) {
      run.baseline_checks.push_back(AnyJson{{"command", copied_or_null(entry, "command")},
                                            {"exit", copied_or_null(entry, "exit")}});
    }
  }
  if (text_member(parse_step_json_or_null(text), "status") == "completed") {
    run.stage = WorkflowStage::verify;
    run.verified.reset();
    return;
  }
  stop_worker(run, text, now_ms);
}

}  // namespace quorvel::workflow::engine
