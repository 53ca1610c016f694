/*
 * Applies one trace to a run's last attempt by reading, checking, changing and writing back within
 * a single transaction. The engine's check sees a light decode first; only then is the last event
 * loaded and the engine's change applied. The result is merged into the stored JSON member by
 * member, so what the light decode left out stays as it was in the row. Comparing the attempt's
 * text before and after decides whether the attempt and run rows are updated.
 */
#include "workflow/store/execution_traces.h"

#include <algorithm>

#include "workflow/store/codec.h"
#include "workflow/store/runs.h"

namespace quorvel::workflow::store {
namespace {

// The trace members a trace may change in a stored attempt; the rest of the
// record ("status", "result", ...) is the transitions' alone.
constexpr std::string_view kTracedMembers[] = {"usage", "permissionDenied", "resolved", "branches"};

// Parses without exceptions: malformed text comes back as a discarded value and is turned into an
// error that names the record.
Result<Json> parse_row(std::string_view text, std::string_view what) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return fail(std::string(what) + " is not JSON");
  return value;
}

// Accepts a number held as unsigned, or as signed and not negative. 3 passes; -1, 2.5, a string or
// a missing member fails with the caller's sentence.
Result<std::uint64_t> summary_number(const Json& attempt, const char* key, std::string_view error) {
  const auto events = attempt.find("events");
  if (events == attempt.end() || !events->is_object()) return fail(std::string(error));
  const auto found = events->find(key);
  const bool unsigned_number =
      found != events->end() && (found->is_number_unsigned() ||
                                 (found->is_number_integer() && found->get<std::int64_t>() >= 0));
  if (!unsigned_number) return fail(std::string(error));
  return found->get<std::uint64_t>();
}

Result<Json> read_stored_run(Connection& connection, std::string_view run_id,
                             std::string_view session_id) {
  auto read = QV_TRY(connection.prepare("SELECT state FROM runs WHERE id=? AND session=?"));
  read.bind(1, run_id).bind(2, session_id);
  if (!QV_TRY(read.step())) return fail(std::string(kNoRows));
  return parse_row(read.column_text(0), "Workflow record");
}

// Returns the raw text rather than parsed JSON, because the caller compares it with the rewritten
// text to detect a change.
Result<std::string> read_attempt_row(Connection& connection, std::string_view run_id,
                                     std::string_view attempt_id) {
  auto read = QV_TRY(connection.prepare("SELECT state FROM attempts WHERE run_id=? AND id=?"));
  read.bind(1, run_id).bind(2, attempt_id);
  if (!QV_TRY(read.step())) return fail(std::string(kNoRows));
  return read.column_text(0);
}

// The attempt's events for the engine: of its places the last alone is
// loaded (the engine looks no further back), as of the stored summary.
Result<void> load_last_event(Connection& connection, std::string_view run_id, const Json& stored,
                             WorkflowAttempt& attempt) {
  const std::uint64_t count = QV_TRY(summary_number(stored, "count", kMissingTraceCount));
  const std::uint64_t revision = QV_TRY(summary_number(stored, "revision", kMissingTraceRevision));
  const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxAttemptEvents));
  // Null places stand in for the earlier events, so that the list's size still gives the last
  // event's position. With a count of 3, places 0 and 1 stay null and place 2 is loaded.
  attempt.events.assign(kept, AnyJson());
  if (kept == 0) return ok();
  // Capped before the cast, since a larger unsigned value would turn negative as a signed 64-bit
  // integer.
  const auto as_of = static_cast<std::int64_t>(std::min<std::uint64_t>(revision, INT64_MAX));
  const std::string text = QV_TRY(latest_trace_state(connection, run_id, attempt.id,
                                                     static_cast<std::int64_t>(kept - 1), as_of));
  attempt.events.back() = QV_TRY(parse_row(text, "Workflow trace event"));
  return ok();
}

}  // namespace

Result<bool> record_execution_trace(WorkflowStore& store, std::string_view run_id,
                                    std::string_view session_id, const TraceFold& fold) {
  auto& connection = store.connection;
  // Begun before the first read, so the revision computed from the stored run and the rows written
  // with it belong to one transaction.
  auto transaction = QV_TRY(Transaction::begin(connection));
  Json stored_run = QV_TRY(read_stored_run(connection, run_id, session_id));
  WorkflowRun run = QV_TRY(decode_run_metadata(stored_run));
  const auto ids = stored_run.find("attempts");
  if (ids == stored_run.end() || !ids->is_array()) return fail("Run has no attempts");
  // Both stay empty for a run without attempts; such a run goes to the check with an empty attempt
  // list.
  std::string before;
  Json stored_attempt;
  if (!ids->empty()) {
    if (!ids->back().is_string()) return fail("Workflow attempt is missing");
    before = QV_TRY(read_attempt_row(connection, run_id, ids->back().get<std::string>()));
    stored_attempt = QV_TRY(parse_row(before, "Workflow attempt"));
    const Json light = QV_TRY(load_attempt_with_traces(connection, run_id, stored_attempt, false));
    run.attempts.push_back(QV_TRY(decode_workflow_attempt(light)));
  }
  // Runs before the event is loaded, so a refused trace costs no trace read and its error is the
  // one returned.
  QV_TRY_VOID(fold.check(run));
  // The check refuses a run without attempts with the engine's sentence.
  if (run.attempts.empty()) return fail("A trace was checked against a run without attempts");
  QV_TRY_VOID(load_last_event(connection, run_id, stored_attempt, run.attempts.back()));
  QV_TRY_VOID(fold.apply(run.attempts));

  const WorkflowAttempt& attempt = run.attempts.back();
  // One past the stored revision, or 1 when the record has none. The trace row, the attempt's
  // summary and the run row share this number.
  const std::int64_t revision = stored_run.value("revision", std::int64_t{0}) + 1;
  bool inserted = false;
  if (!attempt.events.empty()) {
    // Only the last event is written, at its own position. If three events were loaded and the
    // engine appends one, it goes to position 3; if the engine changed the last one in place, it
    // goes to position 2 again.
    inserted = QV_TRY(write_attempt_trace(connection, run_id, attempt.id,
                                          static_cast<std::int64_t>(attempt.events.size() - 1),
                                          revision, attempt.events.back()));
  }
  const Json written = QV_TRY(attempt_to_json(attempt));
  // A member that the encoded attempt lacks is stored as null, so the key stays present in the
  // row.
  for (const auto member : kTracedMembers) {
    const std::string key(member);
    stored_attempt[key] = written.contains(key) ? written[key] : Json();
  }
  // The summary moves only with a written trace row. Otherwise it keeps its old revision, which
  // lets an unchanged attempt produce the same text as before.
  if (inserted) {
    const auto last = trace_event_kind(&attempt.events.back());
    stored_attempt["events"] = Json{{"count", attempt.events.size()},
                                    {"last", last ? Json(*last) : Json()},
                                    {"revision", revision}};
  }
  const std::string after = json_text(stored_attempt);
  // Nothing differs, so the run keeps its revision and update time. The comparison is on text, so
  // a row stored in another layout than `json_text` gives counts as changed.
  if (after == before) {
    QV_TRY_VOID(transaction.commit());
    return false;
  }
  // The revision is kept both in the record and in the row's column, and readers check one against
  // the other, so the update below must write the same number to both.
  stored_run["revision"] = revision;
  stored_run["updatedAt"] = now_unix_ms();
  auto update_attempt =
      QV_TRY(connection.prepare("UPDATE attempts SET state=? WHERE run_id=? AND id=?"));
  update_attempt.bind(1, after).bind(2, run_id).bind(3, attempt.id);
  QV_TRY_VOID(update_attempt.run());
  auto update_run = QV_TRY(connection.prepare("UPDATE runs SET revision=?,state=? WHERE id=?"));
  update_run.bind(1, revision).bind(2, json_text(stored_run)).bind(3, run_id);
  QV_TRY_VOID(update_run.run());
  // Recorded before the commit, so the change entry and the new rows take effect together.
  QV_TRY_VOID(record_run_change(connection, run_id));
  QV_TRY_VOID(transaction.commit());
  return true;
}

}  // namespace quorvel::workflow::store
