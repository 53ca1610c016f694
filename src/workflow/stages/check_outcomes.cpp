/*
 * Judges each command by comparing its run on the untouched tree with its run on the changed tree.
 * classify_check_outcomes pairs the records and hands them to judge_check, which settles what the
 * exit codes and the second run can decide. Where both runs failed and the second run did not
 * pass, judge_failing_baseline goes on to read the output tails. A verdict travels back up as one
 * value, and its note is filled only for a regression. Nothing is kept between commands.
 */
#include "workflow/stages/check_outcomes.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "workflow/stages/check_output.h"
#include "workflow/stages/check_runs.h"

namespace quorvel::workflow::stages {
namespace {

// Both tail limits count characters as text::count_chars does, not bytes.
constexpr std::size_t kNoteTailChars = 2000;
constexpr std::size_t kIncompleteTailChars = 4000;
// Inclusive bar: a reading of exactly 0.6 is enough to call a regression.
constexpr double kClassifierBar = 0.6;

// The first record wins when a command appears twice. The pointer refers into the caller's vector,
// so it is valid only while that vector is left unchanged. Null means the command has no record.
const nlohmann::json* first_for(const std::vector<nlohmann::json>& records,
                                const std::string& command) {
  for (const nlohmann::json& record : records) {
    if (!record.is_object()) continue;
    const auto found = record.find("command");
    if (found != record.end() && found->is_string() &&
        found->get_ref<const std::string&>() == command) {
      return &record;
    }
  }
  return nullptr;
}

std::string tail_of(const nlohmann::json* record) {
  if (record == nullptr) return {};
  const auto found = record->find("tail");
  return found != record->end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Keeps the end of the tail rather than its start: of 5,000 characters the first 3,000 are
// dropped. The view points into the local copy, so the result is built as a new string before that
// copy goes away.
std::string tail_excerpt(const nlohmann::json* record) {
  const std::string tail = tail_of(record);
  const std::size_t count = text::count_chars(tail);
  std::string_view kept = tail;
  if (count > kNoteTailChars)
    kept.remove_prefix(text::take_chars(tail, count - kNoteTailChars).size());
  return std::string(text::trim_end(kept));
}

// An explicit boolean "truncated" decides. Without one the length does: a tail of 4,000 characters
// or more is taken as cut, one of 3,999 as whole.
bool baseline_incomplete(const nlohmann::json& baseline) {
  const auto truncated = baseline.find("truncated");
  if (truncated != baseline.end() && truncated->is_boolean()) return truncated->get<bool>();
  return text::count_chars(tail_of(&baseline)) >= kIncompleteTailChars;
}

// A default Verdict means inconclusive with no evidence named, which judge_check relies on for its
// early return.
struct Verdict {
  CheckOutcome outcome = CheckOutcome::inconclusive;
  std::string by;
  std::string note;
};

// Weighs the evidence in a fixed order: a higher failure count, then new names, then the
// classifier reading. None of them gives a regression unless the second run failed as well. With
// no evidence the check stays pre_existing.
Verdict judge_failing_baseline(const std::string& command, const nlohmann::json& before,
                               const nlohmann::json& after, std::int64_t exit, bool rerun_failed,
                               std::optional<double> score) {
  const std::string before_tail = tail_of(&before);
  const std::string after_tail = tail_of(&after);
  const std::vector<std::string> before_names = failing_test_names(before_tail);
  std::vector<std::string> new_names;
  // Names are compared only against a baseline that listed some and was not cut. Otherwise a test
  // that failed before, but whose line is not in the tail, would look new.
  if (!before_names.empty() && !baseline_incomplete(before)) {
    for (std::string& name : failing_test_names(after_tail)) {
      if (std::find(before_names.begin(), before_names.end(), name) == before_names.end()) {
        new_names.push_back(std::move(name));
      }
    }
  }
  // Call this only when new_names is not empty, since the note lists those names. Two of them read
  // as `a`, `b`.
  const auto names_verdict = [&] {
    std::string listed;
    for (const std::string& name : new_names) {
      listed += (listed.empty() ? "`" : ", `") + name + "`";
    }
    return Verdict{
        CheckOutcome::regressed, "names",
        fmt::format("`{}` was already failing on the untouched tree, and now also fails at {} "
                    "(exit {}):\n{}",
                    command, listed, exit, tail_excerpt(&after))};
  };
  const auto before_count = reported_failure_count(before_tail);
  const auto after_count = reported_failure_count(after_tail);
  // Both tails must state a count and the new one must be strictly higher: 2 then 3 counts as
  // evidence, 3 then 3 falls through to the names.
  if (before_count && after_count && *after_count > *before_count) {
    if (!rerun_failed) return {CheckOutcome::unconfirmed, "", ""};
    // The count has already settled the verdict here; names are preferred for the note because
    // they tell the reader which tests broke.
    if (!new_names.empty()) return names_verdict();
    return {CheckOutcome::regressed, "counts",
            fmt::format(
                "`{}` was already failing on the untouched tree with {} failing, and now {} fail "
                "(exit {}):\n{}",
                command, *before_count, *after_count, exit, tail_excerpt(&after))};
  }
  // Without a failing second run, new names are worth only unconfirmed, and the classifier reading
  // is not consulted at all.
  if (!rerun_failed) {
    return {new_names.empty() ? CheckOutcome::pre_existing : CheckOutcome::unconfirmed, "", ""};
  }
  if (!new_names.empty()) return names_verdict();
  if (score && *score >= kClassifierBar) {
    return {
        CheckOutcome::regressed, "classifier",
        fmt::format(
            "`{}` was already failing on the untouched tree, and its output now shows a failure "
            "the baseline did not (read at {:.2f}; exit {}):\n{}",
            command, *score, exit, tail_excerpt(&after))};
  }
  return {CheckOutcome::pre_existing, "", ""};
}

// Settles everything the statuses alone can settle. A missing record or an untrusted status on
// either side, such as 127 or a time-out, gives inconclusive.
Verdict judge_check(const std::string& command, const nlohmann::json* before,
                    const nlohmann::json* after, std::optional<double> score) {
  const auto b_read = before ? command_exit_status(*before) : std::nullopt;
  const auto a_read = after ? command_exit_status(*after) : std::nullopt;
  if (!b_read || !a_read) return {};
  // The two exit codes, before and after.
  const auto b = *b_read;
  const auto a = *a_read;
  const auto rerun = usable_integer(*after, "rerunExit");
  const bool rerun_passed = rerun && *rerun == 0;
  // A second run that ended in 127 counts as neither passed nor failed, because the command was
  // not found. It is treated like a second run that never happened.
  const bool rerun_failed = rerun && *rerun != 0 && *rerun != 127;
  // Tested before the second run is looked at, so a passing changed-tree run is never flaky.
  // Baseline 1 and now 0 gives fixed.
  if (a == 0) return {b == 0 ? CheckOutcome::passing : CheckOutcome::fixed, "", ""};
  // Applies whatever the baseline was: exits 1 before, 1 after and 0 on the second run give flaky,
  // not pre_existing.
  if (rerun_passed) return {CheckOutcome::flaky, "", ""};
  // With a passing baseline the output need not be read: 0 before, 1 after and 2 on the second run
  // is a regression, while no second run leaves it unconfirmed.
  if (b == 0) {
    if (!rerun_failed) return {CheckOutcome::unconfirmed, "", ""};
    return {CheckOutcome::regressed, "",
            fmt::format(
                "`{}` passed on the untouched tree and fails now (exit {}, and again on a second "
                "run):\n{}",
                command, a, tail_excerpt(after))};
  }
  return judge_failing_baseline(command, *before, *after, a, rerun_failed, score);
}

}  // namespace

std::string_view outcome_verdict_text(CheckOutcome outcome) {
  switch (outcome) {
    case CheckOutcome::passing:
      return "passing";
    case CheckOutcome::fixed:
      return "fixed";
    case CheckOutcome::passed:
      return "passed";
    case CheckOutcome::failing:
      return "failing";
    case CheckOutcome::pre_existing:
      return "still_failing";
    case CheckOutcome::regressed:
      return "regressed";
    case CheckOutcome::flaky:
      return "flaky";
    case CheckOutcome::unconfirmed:
      return "unconfirmed";
    case CheckOutcome::inconclusive:
      return "inconclusive";
    case CheckOutcome::not_run:
      return "not_run";
    case CheckOutcome::advisory:
      return "advisory";
  }
  // Reached only for a value that matches no enumerator above.
  return "inconclusive";
}

// Inverts outcome_verdict_text by trying each outcome through it, so the two directions share one
// spelling. A new outcome has to be added to this list as well, or its text will not read back.
std::optional<CheckOutcome> outcome_from_verdict_text(std::string_view text) {
  using enum CheckOutcome;
  for (CheckOutcome outcome : {passing, fixed, passed, failing, pre_existing, regressed, flaky,
                               unconfirmed, inconclusive, not_run, advisory}) {
    if (outcome_verdict_text(outcome) == text) return outcome;
  }
  // The enumerator's own name is accepted besides "still_failing". Unknown text gives nothing
  // rather than inconclusive.
  if (text == "pre_existing") return pre_existing;
  return std::nullopt;
}

CheckClassification classify_check_outcomes(
    const std::vector<std::string>& commands, const std::vector<nlohmann::json>& baseline,
    const std::vector<nlohmann::json>& current,
    const std::optional<std::map<std::string, double>>& readings) {
  CheckClassification result;
  if (baseline.empty()) return result;
  for (const std::string& command : commands) {
    const nlohmann::json* before = first_for(baseline, command);
    const nlohmann::json* after = first_for(current, command);
    std::optional<double> score;
    if (readings) {
      if (auto found = readings->find(command); found != readings->end()) score = found->second;
    }
    // Either pointer may be null. The command still gets its row, with the verdict inconclusive.
    Verdict verdict = judge_check(command, before, after, score);
    nlohmann::json exit = nullptr;
    // The exit is copied as reported, so a 127 shows up here even though judge_check did not trust
    // it. It stays null when there is no record or no such member.
    if (after != nullptr && after->contains("exit")) exit = (*after)["exit"];
    result.outcomes.push_back({{"by", verdict.by},
                               {"command", command},
                               {"exit", exit},
                               {"verdict", outcome_verdict_text(verdict.outcome)}});
    if (verdict.outcome == CheckOutcome::regressed) {
      result.notes.push_back({command, std::move(verdict.note)});
    }
  }
  return result;
}

}  // namespace quorvel::workflow::stages
