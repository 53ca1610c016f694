// What the store knows about the intake judge's answers: the outcome rules
// that decide, from a finished run's attempts, whether the event a question
// predicted happened; the labels and default thresholds of the questions;
// settling a run's judgements when it finishes; and the per-session summary
// and the rows behind the calibration report.
//
// Threads: the rules are pure (any thread); the loaders block (worker pool)
// and open their own store handle; `settle_judgement_outcomes` runs inside
// the caller's transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/records/workflow_run.h"
#include "workflow/store/sqlite_connection.h"

namespace quorvel::workflow::store {

inline constexpr std::int64_t kJudgementSummaryRows = 40;
inline constexpr std::int64_t kCalibrationRowLimit = 50'000;

struct JudgementRow {
  std::int64_t id = 0;
  std::uint64_t at = 0;
  std::string subject;
  std::string hook;
  std::string question;
  std::string kind;
  std::optional<double> value;
  std::optional<std::string> choice;
  std::optional<double> confidence;
  std::string backend;
  std::optional<std::int64_t> latency_ms;
  std::optional<std::int64_t> request_bytes;
  std::optional<std::string> model;
  // Stored settlement: none when never settled; a settled unknown outcome
  // has `settled_at` and no `outcome`.
  std::optional<std::uint64_t> settled_at;
  std::optional<bool> outcome;
};

std::optional<std::string_view> judgement_outcome_label(std::string_view hook,
                                                        std::string_view question);

struct CalibrationPolicy {
  double threshold = 0;
  bool fires_above = true;
  bool uncounted = false;
};
std::optional<CalibrationPolicy> judgement_calibration_policy(std::string_view hook,
                                                              std::string_view question);

// Card decisions: a card subject and whether the reader denied it.
using CardDecisions = std::map<std::string, bool, std::less<>>;

// True, false, or unknown (none).
std::optional<bool> judgement_outcome(const JudgementRow& judgement, const WorkflowRun* run,
                                      const CardDecisions& cards);

// Rewrites outcome and settlement time of every labelled judgement about the
// run ("command" and "bypass" excepted).
Result<void> settle_judgement_outcomes(Connection& connection, const WorkflowRun& run,
                                       std::uint64_t now_ms);

// Inserts the rows, in the caller's transaction; each row's `id` and
// settlement are left to the table.
Result<void> append_judgement_rows(Connection& connection, const std::vector<JudgementRow>& rows);

// The groupings of the session summary; SQL text comes from this closed set.
enum class JudgementGrouping { hook, backend, path };
struct NamedCount {
  std::string name;
  std::int64_t count = 0;
};
Result<std::vector<NamedCount>> count_judgements_by(Connection& connection,
                                                    std::string_view session_id,
                                                    JudgementGrouping grouping);

// {"total","byHook","byBackend","byPath","latest"}, members in that order.
Result<nlohmann::ordered_json> load_session_judgements(const std::filesystem::path& database_path,
                                                       std::string_view session_id);

// The newest rows, oldest first, each with its outcome (stored, or derived
// for this report only when never settled), and whether the limit was hit.
struct CalibrationRows {
  std::vector<JudgementRow> rows;
  bool truncated = false;
};
Result<CalibrationRows> load_judgement_calibration(const std::filesystem::path& database_path,
                                                   std::int64_t limit = kCalibrationRowLimit);

}  // namespace quorvel::workflow::store
