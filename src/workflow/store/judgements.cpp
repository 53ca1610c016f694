/*
 * Turns stored judgement rows into outcomes and reports. The label and policy functions say which
 * hook and question pairs can be checked and at what value an answer fires; judgement_outcome uses
 * both to read a result from a run's attempts or from the card decisions. Settling writes those
 * results to the table with a time, while the calibration loader keeps settled results and derives
 * the others in memory only. Both loaders, the settling step and the insert rely on one shared
 * column order, so a change to it has to reach read_row and the SQL together.
 */
#include "workflow/store/judgements.h"

#include <array>

#include "workflow/store/codec.h"
#include "workflow/store/runs.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow::store {
namespace {

using Attempts = std::vector<WorkflowAttempt>;

// The order is fixed by position: read_row reads these as columns 0 to 11, queries that append
// more columns read them from 12 on, and kInsertRow binds the same fields as parameters 1 to 12.
constexpr std::string_view kRowColumns =
    "at,subject,hook,question,kind,value,choice,confidence,backend,latency_ms,request_bytes,model";

// Takes in three kinds of subject: the session id itself, the id followed by '#', and the ids of
// the session's runs. The prefix is compared with substr, so '%' or '_' in an id is not a wildcard
// as it would be with LIKE. For session "s1", "s1#4" matches and "s10" does not, because its first
// three characters are not "s1#".
constexpr std::string_view kSessionFilter =
    "backend!='reader' AND (subject=?1 OR substr(subject,1,length(?1)+1)=?1||'#' OR subject IN "
    "(SELECT id FROM runs WHERE session=?1))";

// substr clamps the length to what the text has, so a text shorter than the prefix compares
// unequal instead of throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool settled(const WorkflowAttempt& attempt) { return attempt.status != "running"; }

// The first settled attempt of `stage` started at or after `from`.
const WorkflowAttempt* first_settled(const Attempts& attempts, WorkflowStage stage,
                                     std::uint64_t from) {
  // Takes the first match in list order and accepts whatever status ended it, so a failed or
  // rejected attempt is returned as readily as a completed one. Callers look at the status
  // themselves.
  for (const auto& attempt : attempts) {
    if (attempt.stage == stage && attempt.started_at >= from && settled(attempt)) return &attempt;
  }
  return nullptr;
}

// The judge after an accepted worker attempt: rejected or not.
std::optional<bool> judged_after(const Attempts& attempts, const WorkflowAttempt& worker) {
  // A worker that settled in any way but "completed" counts as not accepted, with no judge needed.
  // After a completed one, no settled judge yet means unknown, and a judge's settled status other
  // than "rejected" counts as accepted.
  if (worker.status != "completed") return false;
  const auto* judge = first_settled(attempts, WorkflowStage::judge, worker.started_at);
  if (judge == nullptr) return std::nullopt;
  return judge->status != "rejected";
}

// Unlike first_settled, this passes over critic attempts that ended in a status other than
// "rejected" or "completed" and goes on to the next one. Attempts with branches are skipped too.
// `rejected_is` sets the polarity: screen passes true, so a rejection means the prediction came
// true; the plan question passes false, so a completed review does.
std::optional<bool> critic_verdict(const Attempts& attempts, std::uint64_t from, bool rejected_is) {
  for (const auto& attempt : attempts) {
    if (attempt.stage != WorkflowStage::critic || attempt.started_at < from ||
        !attempt.branches.empty()) {
      continue;
    }
    if (attempt.status == "rejected") return rejected_is;
    if (attempt.status == "completed") return !rejected_is;
  }
  return std::nullopt;
}

// A route index past the end of the contracts, an unknown route word, or a ui or terminal route
// with no seat configured all end at the general worker seat.
const Seat& route_seat(const WorkflowRun& run, std::uint64_t route) {
  if (route < run.contracts.size()) {
    const std::string& word = run.contracts[route].route;
    if (word == "ui" && run.spec.worker_ui) return *run.spec.worker_ui;
    if (word == "terminal" && run.spec.worker_terminal) return *run.spec.worker_terminal;
  }
  return run.spec.worker;
}

// The threshold itself fires in both directions: with 0.7 and fires_above, 0.7 fires and 0.69 does
// not; with 0.5 and fires_above false, 0.5 fires and 0.51 does not.
bool fires(const CalibrationPolicy& policy, double value) {
  return policy.fires_above ? value >= policy.threshold : value <= policy.threshold;
}

bool is_command_danger(std::string_view question) {
  return question == "deletes_outside" || question == "sends_data_out" ||
         question == "touches_credentials" || question == "changes_system";
}

// The null test comes first because SQLite reads a NULL column as 0, or as empty text, which would
// turn "no answer" into a real value here and in the two helpers below.
std::optional<double> optional_double(const Statement& row, int index) {
  if (row.column_is_null(index)) return std::nullopt;
  return row.column_double(index);
}
std::optional<std::int64_t> optional_int(const Statement& row, int index) {
  if (row.column_is_null(index)) return std::nullopt;
  return row.column_int(index);
}
std::optional<std::string> optional_text(const Statement& row, int index) {
  if (row.column_is_null(index)) return std::nullopt;
  return row.column_text(index);
}

// Expects a query whose first twelve columns are kRowColumns. It leaves id, settled_at and outcome
// at their defaults; callers that select those fill them in.
JudgementRow read_row(const Statement& row) {
  JudgementRow j;
  // A negative stored time becomes 0, since a plain cast to unsigned would turn -1 into the
  // largest possible time and place the row after every attempt.
  j.at = static_cast<std::uint64_t>(std::max<std::int64_t>(row.column_int(0), 0));
  j.subject = row.column_text(1);
  j.hook = row.column_text(2);
  j.question = row.column_text(3);
  j.kind = row.column_text(4);
  j.value = optional_double(row, 5);
  j.choice = optional_text(row, 6);
  j.confidence = optional_double(row, 7);
  j.backend = row.column_text(8);
  j.latency_ms = optional_int(row, 9);
  j.request_bytes = optional_int(row, 10);
  j.model = optional_text(row, 11);
  return j;
}

// The text is pasted into SELECT, GROUP BY and ORDER BY, so it must come from these literals and
// not from input. The path form uses ?1, the same session parameter as kSessionFilter, so one bind
// serves both. Subjects that are neither the session nor a '#' subject were let in by the filter
// as run ids, hence 'workflow'.
std::string_view grouping_sql(JudgementGrouping grouping) {
  switch (grouping) {
    case JudgementGrouping::hook:
      return "hook";
    case JudgementGrouping::backend:
      return "backend";
    case JudgementGrouping::path:
      break;
  }
  return "CASE WHEN subject=?1 THEN 'session' WHEN substr(subject,1,length(?1)+1)=?1||'#' THEN "
         "'card' ELSE 'workflow' END";
}

// A default-built JSON value is null, so an absent field still appears in the output as a null
// member.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

// The run a judgement is about, read light, or none when it cannot be.
std::optional<WorkflowRun> run_of_subject(Connection& connection, const std::string& subject) {
  // A failed query, an absent row, a quarantined record and a decoding error all give none, so one
  // bad run leaves its judgements' outcomes unknown instead of failing the whole report.
  auto owner = connection.prepare("SELECT session,workspace,revision,state FROM runs WHERE id=?");
  if (!owner) return std::nullopt;
  owner->bind(1, subject);
  auto found = owner->step();
  if (!found || !*found) return std::nullopt;
  // The columns are copied into locals before the statement is replaced below, which ends the read
  // before the same connection is used for the next queries.
  const std::string session = owner->column_text(0);
  const std::string workspace = owner->column_text(1);
  const std::int64_t revision = owner->column_int(2);
  const std::string state = owner->column_text(3);
  *owner = Statement();
  auto quarantined = run_is_quarantined(connection, subject);
  if (!quarantined || *quarantined) return std::nullopt;
  auto value = decode_run_state(state, subject, session, workspace, revision);
  if (!value) return std::nullopt;
  auto run = hydrate_workflow_run(connection, *value, ReadForm::light);
  if (!run) return std::nullopt;
  return std::move(*run);
}

constexpr std::string_view kInsertRow =
    "INSERT INTO judgements(at,subject,hook,question,kind,value,choice,confidence,backend,"
    "latency_ms,request_bytes,model) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)";

// The store's statements bind integers and texts only; this one needs reals,
// so it is prepared on the connection's own handle.
class InsertStatement {
 public:
  // Holds a reference, so the connection has to outlive this object. The statement is prepared on
  // the first run() and reused for later rows.
  explicit InsertStatement(Connection& connection) : connection_(connection) {}
  // Finalizing a null pointer does nothing, so an object that never ran a row needs no special
  // case. Copying is deleted because two owners would finalize the same statement.
  ~InsertStatement() { sqlite3_finalize(statement_); }
  InsertStatement(const InsertStatement&) = delete;
  InsertStatement& operator=(const InsertStatement&) = delete;

  Result<void> run(const JudgementRow& row) {
    if (statement_ == nullptr && sqlite3_prepare_v2(connection_.handle(), kInsertRow.data(),
                                                    static_cast<int>(kInsertRow.size()),
                                                    &statement_, nullptr) != SQLITE_OK) {
      return fail(connection_.last_error());
    }
    // Reset makes the statement bindable again after the previous step, but it keeps the old
    // bindings. Clearing them matters because absent optionals are not bound at all: without it, a
    // row with no choice would be stored with the choice of the row before it.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    sqlite3_bind_int64(statement_, 1, static_cast<sqlite3_int64>(row.at));
    text(2, row.subject);
    text(3, row.hook);
    text(4, row.question);
    text(5, row.kind);
    real(6, row.value);
    if (row.choice) text(7, *row.choice);
    real(8, row.confidence);
    text(9, row.backend);
    integer(10, row.latency_ms);
    integer(11, row.request_bytes);
    if (row.model) text(12, *row.model);
    if (sqlite3_step(statement_) != SQLITE_DONE) return fail(connection_.last_error());
    return ok();
  }

 private:
  void text(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the bound text does not depend on how
    // long the caller's string lives.
    sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
  }
  void real(int index, const std::optional<double>& value) {
    if (value) sqlite3_bind_double(statement_, index, *value);
  }
  void integer(int index, const std::optional<std::int64_t>& value) {
    if (value) sqlite3_bind_int64(statement_, index, *value);
  }

  Connection& connection_;
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace

// Doubles as the gate for outcomes: a pair with no label gets no outcome from judgement_outcome
// and is skipped when a run is settled. The text describes what a true outcome means, so a label
// and its branch in judgement_outcome have to change together.
std::optional<std::string_view> judgement_outcome_label(std::string_view hook,
                                                        std::string_view question) {
  if (hook == "bypass" || hook == "command") return "the reader denied the card";
  if (hook == "screen") return "the critic rejected the contract (answers under the bar only)";
  if (hook == "triage" && question == "retry_same_seat") {
    return "the next worker attempt completed (answers under the bar only)";
  }
  if ((hook == "verify" && (question == "overclaims" || question == "unfinished")) ||
      hook == "sensors") {
    return "the judge rejected the artifact (answers under the bar only)";
  }
  if (hook == "worker" && (question == "stuck" || question == "drifting")) {
    return "the worker attempt did not complete (answers under the bar only)";
  }
  if (hook == "step_effort" && question == "implement") {
    return "the worker's first attempt was accepted";
  }
  if (hook == "step_effort" && question == "plan") return "the review passed the plan first time";
  if (hook == "worker_route") return "the routed worker's first attempt was accepted";
  return std::nullopt;
}

std::optional<CalibrationPolicy> judgement_calibration_policy(std::string_view hook,
                                                              std::string_view question) {
  struct Entry {
    std::string_view hook;
    std::string_view question;  // empty: any question
    double threshold;
    bool fires_above;
    bool uncounted;
  };
  static constexpr std::array<Entry, 30> kTable = {{
      {"turn", "outcome", 0.6, true, false},
      {"stage", "", 0.5, true, false},
      {"route", "intent", 0.9, true, false},
      {"route", "difficulty", 0.5, false, true},
      {"intake", "subtle", 0.8, true, false},
      {"intake", "confined", 0.85, true, false},
      {"intake", "wants_test", 0.7, true, false},
      {"intake", "check_proves", 0.6, true, false},
      {"intake", "forbids_commit", 0.7, true, false},
      {"intake", "protects_paths", 0.7, true, false},
      {"intake", "needs_native_ui", 0.8, true, false},
      {"intake", "wants_visible_check", 0.7, true, false},
      {"screen", "untestable", 0.7, true, false},
      {"screen", "omits_verification", 0.7, true, false},
      {"screen", "scope_cannot_satisfy", 0.7, true, false},
      {"screen", "contradicts_constraint", 0.7, true, false},
      {"triage", "kind", 0.8, true, false},
      {"triage", "retry_same_seat", 0.6, true, false},
      {"verify", "overclaims", 0.7, true, false},
      {"verify", "unfinished", 0.7, true, false},
      {"reader", "answered", 0.85, true, false},
      {"reader", "drifting", 0.8, true, false},
      {"worker", "stuck", 0.85, true, false},
      {"worker", "drifting", 0.85, true, false},
      {"caveats", "materiality", 0.75, true, true},
      {"guardrail", "targets_secrets", 0.8, true, false},
      {"guardrail", "instruction_to_assistant", 0.8, true, false},
      {"milestone", "milestone", 0.8, true, false},
      {"milestone", "mid_operation", 0.5, false, false},
      {"result_value", "", 0.1, false, false},
  }};
  // The first matching entry wins, and an empty question matches any question of its hook. A
  // specific entry for such a hook would therefore have to stand before the catch-all one to be
  // reached.
  for (const auto& entry : kTable) {
    if (entry.hook == hook && (entry.question.empty() || entry.question == question)) {
      return CalibrationPolicy{entry.threshold, entry.fires_above, entry.uncounted};
    }
  }
  if (hook == "result_relevance") return CalibrationPolicy{0.1, false, false};
  // The same four questions have a higher bar under bypass than under command: a value of 0.75
  // fires for command and not for bypass.
  if (hook == "bypass" && is_command_danger(question)) return CalibrationPolicy{0.8, true, false};
  if (hook == "command" && is_command_danger(question)) return CalibrationPolicy{0.7, true, false};
  if (hook == "sensors") {
    struct Prefix {
      std::string_view text;
      double threshold;
    };
    static constexpr std::array<Prefix, 5> kPrefixes = {{{"new_failure_", 0.6},
                                                         {"weakens_", 0.65},
                                                         {"survivor_", 0.7},
                                                         {"weak_test_", 0.75},
                                                         {"wrong_reason_", 0.85}}};
    // Sensor questions are matched by how they begin. "weak_test_a" does not begin with
    // "weakens_", so it passes that entry and gets 0.75. A question with none of these prefixes
    // has no policy.
    for (const auto& prefix : kPrefixes) {
      if (starts_with(question, prefix.text))
        return CalibrationPolicy{prefix.threshold, true, false};
    }
  }
  return std::nullopt;
}

// Compares only times and statuses in the attempts with the judgement's own time, and touches no
// storage. None means the event cannot be decided, which is different from false, where it is
// known not to have happened.
std::optional<bool> judgement_outcome(const JudgementRow& j, const WorkflowRun* run,
                                      const CardDecisions& cards) {
  if (!judgement_outcome_label(j.hook, j.question)) return std::nullopt;
  // Decided before the run is looked at, because these hooks are judged by the card's decision and
  // the calibration loader passes a null run for them.
  if (j.hook == "bypass" || j.hook == "command") {
    const auto found = cards.find(j.subject);
    if (found == cards.end()) return std::nullopt;
    return found->second;
  }
  if (run == nullptr) return std::nullopt;
  const Attempts& attempts = run->attempts;
  const std::uint64_t t = j.at;
  // Keeps the labels' promise of "answers under the bar only" for these five hooks. A screen value
  // of 0.7 fires at its bar of 0.7 and gives none, while 0.4 goes on to be compared with the
  // critic. A row without a value, or without a policy, is not filtered here.
  if (j.hook == "screen" || j.hook == "worker" || j.hook == "verify" || j.hook == "triage" ||
      j.hook == "sensors") {
    const auto policy = judgement_calibration_policy(j.hook, j.question);
    if (policy && j.value && fires(*policy, *j.value)) return std::nullopt;
  }
  if (j.hook == "screen") return critic_verdict(attempts, t, true);
  if (j.hook == "triage") {
    const auto* worker = first_settled(attempts, WorkflowStage::worker, t);
    if (worker == nullptr) return std::nullopt;
    return worker->status == "completed";
  }
  if (j.hook == "verify" || j.hook == "sensors") {
    // Looks for the verdict on the artifact that existed at time t. If a worker attempt settles
    // first in the list, a later verdict is about newer work, so the answer is unknown. With t =
    // 100, a judge started at 110 and rejected gives true; a worker at 120 followed by a judge at
    // 130 gives none. Other stages are passed over.
    for (const auto& attempt : attempts) {
      if (attempt.started_at < t || !settled(attempt)) continue;
      if (attempt.stage == WorkflowStage::worker) return std::nullopt;
      if (attempt.stage == WorkflowStage::judge ||
          attempt.stage == WorkflowStage::integration_judge) {
        return attempt.status == "rejected";
      }
    }
    return std::nullopt;
  }
  if (j.hook == "worker") {
    // Goes backwards to find the last settled worker attempt that had started by t, the one the
    // judgement was made about. With attempts started at 10 and 50 and t = 60, the one from 50
    // decides, and true means it did not complete.
    for (auto it = attempts.rbegin(); it != attempts.rend(); ++it) {
      if (it->stage == WorkflowStage::worker && it->started_at <= t && settled(*it)) {
        return it->status != "completed";
      }
    }
    return std::nullopt;
  }
  if (j.hook == "step_effort" && j.question == "implement") {
    const WorkflowAttempt* worker = nullptr;
    // Prefers the attempt that was under way at t, taking a missing end time as still covering it.
    // For t = 100, an attempt from 90 to 150 is chosen; if the only earlier one ended at 95, the
    // search falls back to the first settled worker started at 100 or later.
    for (const auto& attempt : attempts) {
      if (attempt.stage == WorkflowStage::worker && settled(attempt) && attempt.started_at <= t &&
          (!attempt.ended_at || *attempt.ended_at >= t)) {
        worker = &attempt;
        break;
      }
    }
    if (worker == nullptr) worker = first_settled(attempts, WorkflowStage::worker, t);
    if (worker == nullptr) return std::nullopt;
    return judged_after(attempts, *worker);
  }
  if (j.hook == "step_effort" && j.question == "plan") return critic_verdict(attempts, t, false);
  if (j.hook == "worker_route") {
    const auto* worker = first_settled(attempts, WorkflowStage::worker, t);
    if (worker == nullptr) return std::nullopt;
    const Seat& seat = route_seat(*run, worker->route);
    // A worker that ran on the very seat its contract's route gives anyway says nothing about the
    // routing choice, so it yields none. An attempt with no recorded provider or model is treated
    // as a different seat.
    if (worker->provider && worker->model && *worker->provider == seat.provider &&
        *worker->model == seat.model) {
      return std::nullopt;
    }
    return judged_after(attempts, *worker);
  }
  return std::nullopt;
}

Result<void> settle_judgement_outcomes(Connection& connection, const WorkflowRun& run,
                                       std::uint64_t now_ms) {
  // All rows are read into memory and the query goes out of scope before the first update, so the
  // table is not changed under an open read of it.
  std::vector<JudgementRow> rows;
  {
    auto query = QV_TRY(connection.prepare(std::string("SELECT ") + std::string(kRowColumns) +
                                           ",id FROM judgements WHERE subject=?"));
    query.bind(1, run.id);
    while (QV_TRY(query.step())) {
      JudgementRow row = read_row(query);
      row.id = query.column_int(12);
      rows.push_back(std::move(row));
    }
  }
  auto update =
      QV_TRY(connection.prepare("UPDATE judgements SET outcome=?1,settled_at=?2 WHERE id=?3"));
  for (const auto& row : rows) {
    // Command and bypass rows have labels but depend on card decisions rather than on this run, so
    // they stay unsettled and the calibration loader derives them.
    if (!judgement_outcome_label(row.hook, row.question) || row.hook == "command" ||
        row.hook == "bypass") {
      continue;
    }
    // The card map can be empty because the hooks that read it were skipped above.
    const auto outcome = judgement_outcome(row, &run, {});
    if (outcome) {
      update.bind(1, std::int64_t{*outcome ? 1 : 0});
    } else {
      // An unknown outcome is written as NULL but still gets a settlement time. That time tells
      // the calibration loader that the question was closed, so it does not try to derive an
      // answer again.
      update.bind_null(1);
    }
    update.bind(2, static_cast<std::int64_t>(now_ms)).bind(3, row.id);
    QV_TRY_VOID(update.run());
    QV_TRY_VOID(update.reset());
  }
  return ok();
}

Result<std::vector<NamedCount>> count_judgements_by(Connection& connection,
                                                    std::string_view session_id,
                                                    JudgementGrouping grouping) {
  const std::string expression(grouping_sql(grouping));
  // Counts requests, not rows: answers sharing hook, subject and time count once, so three
  // questions put together by one hook add 1. char(31) separates the parts so that different
  // values cannot join into the same text. Ties in the count are ordered by name.
  auto query = QV_TRY(connection.prepare(
      "SELECT " + expression +
      ",COUNT(DISTINCT hook||char(31)||subject||char(31)||at) FROM judgements WHERE " +
      std::string(kSessionFilter) + " GROUP BY " + expression + " ORDER BY 2 DESC," + expression));
  query.bind(1, session_id);
  std::vector<NamedCount> counts;
  while (QV_TRY(query.step())) counts.push_back({query.column_text(0), query.column_int(1)});
  return counts;
}

Result<nlohmann::ordered_json> load_session_judgements(const std::filesystem::path& database_path,
                                                       std::string_view session_id) {
  using OJson = nlohmann::ordered_json;
  auto store = QV_TRY(open_workflow_store(database_path, current_host_epoch()));
  auto& connection = store.connection;
  OJson summary;
  std::int64_t total = 0;
  const std::pair<const char*, JudgementGrouping> groupings[] = {
      {"byHook", JudgementGrouping::hook},
      {"byBackend", JudgementGrouping::backend},
      {"byPath", JudgementGrouping::path}};
  OJson lists = OJson::object();
  for (const auto& [name, grouping] : groupings) {
    OJson list = OJson::array();
    for (const auto& count : QV_TRY(count_judgements_by(connection, session_id, grouping))) {
      // The total is summed over the hook lists only. The hook is part of the counted key, so each
      // request falls in exactly one hook group, whereas one answered by two backends would be
      // counted in both backend groups.
      if (grouping == JudgementGrouping::hook) total += count.count;
      list.push_back(OJson{{"name", count.name}, {"count", count.count}});
    }
    lists[name] = std::move(list);
  }
  summary["total"] = total;
  // The lists were built aside because the total is known only after the hook grouping, yet has to
  // be inserted first: ordered_json keeps members in insertion order.
  for (const auto& [name, grouping] : groupings) summary[name] = std::move(lists[name]);
  auto query =
      QV_TRY(connection.prepare("SELECT " + std::string(kRowColumns) + " FROM judgements WHERE " +
                                std::string(kSessionFilter) + " ORDER BY id DESC LIMIT ?2"));
  query.bind(1, session_id).bind(2, kJudgementSummaryRows);
  OJson latest = OJson::array();
  while (QV_TRY(query.step())) {
    const JudgementRow j = read_row(query);
    latest.push_back(OJson{{"at", j.at},
                           {"subject", j.subject},
                           {"hook", j.hook},
                           {"question", j.question},
                           {"kind", j.kind},
                           {"value", or_null(j.value)},
                           {"choice", or_null(j.choice)},
                           {"confidence", or_null(j.confidence)},
                           {"backend", j.backend},
                           {"latencyMs", or_null(j.latency_ms)},
                           {"requestBytes", or_null(j.request_bytes)},
                           {"model", or_null(j.model)}});
  }
  summary["latest"] = std::move(latest);
  return summary;
}

Result<CalibrationRows> load_judgement_calibration(const std::filesystem::path& database_path,
                                                   std::int64_t limit) {
  auto store = QV_TRY(open_workflow_store(database_path, current_host_epoch()));
  auto& connection = store.connection;
  CalibrationRows report;
  {
    // The inner query picks the newest rows up to the limit and the outer one puts them back in
    // ascending id order. The extra columns follow the twelve shared ones, at 12, 13 and 14.
    auto query = QV_TRY(connection.prepare(
        "SELECT " + std::string(kRowColumns) +
        ",settled_at,outcome,id FROM (SELECT * FROM judgements ORDER BY id DESC LIMIT ?) ORDER "
        "BY id"));
    query.bind(1, limit);
    while (QV_TRY(query.step())) {
      JudgementRow row = read_row(query);
      if (!query.column_is_null(12)) {
        row.settled_at =
            static_cast<std::uint64_t>(std::max<std::int64_t>(query.column_int(12), 0));
      }
      if (!query.column_is_null(13)) row.outcome = query.column_int(13) != 0;
      row.id = query.column_int(14);
      report.rows.push_back(std::move(row));
    }
  }
  report.truncated = static_cast<std::int64_t>(report.rows.size()) == limit;
  CardDecisions cards;
  // A full pass before any outcome is derived, so a card decision is found even when its row comes
  // after the command or bypass row it settles. Values from 0.5 up mean denied, and for repeated
  // rows of one card the last id wins.
  for (const auto& row : report.rows) {
    if (row.hook == "card" && row.question == "outcome" && row.value) {
      cards[row.subject] = *row.value >= 0.5;
    }
  }
  // Caches by subject, including runs that could not be read, so many judgements about one run
  // cost a single load attempt.
  std::map<std::string, std::optional<WorkflowRun>, std::less<>> runs;
  for (auto& row : report.rows) {
    // A settled row keeps its stored outcome, even when that is unknown; only rows never settled
    // are worked out here.
    if (row.settled_at) continue;
    if (!judgement_outcome_label(row.hook, row.question)) continue;
    if (row.hook == "command" || row.hook == "bypass") {
      row.outcome = judgement_outcome(row, nullptr, cards);
      continue;
    }
    auto found = runs.find(row.subject);
    if (found == runs.end()) {
      found = runs.emplace(row.subject, run_of_subject(connection, row.subject)).first;
    }
    row.outcome = judgement_outcome(row, found->second ? &*found->second : nullptr, cards);
  }
  return report;
}

// One prepared statement serves all rows. The first failure stops the loop and leaves the earlier
// inserts in place, so undoing them is up to the caller's transaction.
Result<void> append_judgement_rows(Connection& connection, const std::vector<JudgementRow>& rows) {
  InsertStatement insert(connection);
  for (const auto& row : rows) QV_TRY_VOID(insert.run(row));
  return ok();
}

}  // namespace quorvel::workflow::store
