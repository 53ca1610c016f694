/*
 * Reads a run's evidence out of the store in a fixed order: ownership by session, then quarantine,
 * then the decoded row, then the two objects that the row refers to. The readers that take a
 * database path open a handle for the call and go through the same sequence. The triage reader
 * walks the session's runs from the newest row back, passes over those it cannot read, and lets
 * the first readable triage run settle the answer alone.
 */
#include "workflow/store/evidence_reads.h"

#include <vector>

#include "workflow/store/runs.h"

namespace quorvel::workflow::store {
namespace {

// The result refers either into `value` or to the static null, so `value` must outlive it.
// Anything but an object reads as having no members, which lets a lookup on a null record give
// null again instead of failing.
const Json& member_or_null(const Json& value, const char* key) {
  static const Json null;
  if (!value.is_object()) return null;
  const auto found = value.find(key);
  return found == value.end() ? null : *found;
}

// An unknown id and a run of another session give the same error. A database failure gives that
// message too, but carries its cause.
Result<void> check_run_of_task(Connection& connection, std::string_view run_id,
                               std::string_view session_id) {
  auto query = connection.prepare("SELECT 1 FROM runs WHERE id=? AND session=?");
  if (!query) return fail(Error::with_cause(std::string(kNotThisTask), query.error()));
  query->bind(1, run_id).bind(2, session_id);
  auto found = query->step();
  if (!found) return fail(Error::with_cause(std::string(kNotThisTask), found.error()));
  if (!*found) return fail(std::string(kNotThisTask));
  return ok();
}

}  // namespace

Result<Json> read_task_run_row(Connection& connection, std::string_view run_id,
                               std::string_view session_id) {
  auto read =
      connection.prepare("SELECT state,workspace,revision FROM runs WHERE id=? AND session=?");
  if (!read) return fail(Error::with_cause(std::string(kNotThisTask), read.error()));
  read->bind(1, run_id).bind(2, session_id);
  auto found = read->step();
  if (!found) return fail(Error::with_cause(std::string(kNotThisTask), found.error()));
  if (!*found) return fail(std::string(kNotThisTask));
  return decode_run_state(read->column_text(0), run_id, session_id, read->column_text(1),
                          read->column_int(2));
}

Result<RunEvidencePair> load_run_evidence(WorkflowStore& store, std::string_view session_id,
                                          std::string_view run_id) {
  auto& connection = store.connection;
  // The quarantine first: quarantining raises the row's revision past the
  // record's, so the row check would hide it behind a mismatch.
  QV_TRY_VOID(check_run_of_task(connection, run_id, session_id));
  if (QV_TRY(run_is_quarantined(connection, run_id)))
    return fail(std::string(kEvidenceQuarantined));
  const Json stored = QV_TRY(read_task_run_row(connection, run_id, session_id));
  RunEvidencePair pair;
  pair.verified = QV_TRY(load_workflow_object(connection, member_or_null(stored, "verifiedFiles")));
  const Json baseline =
      QV_TRY(load_workflow_object(connection, member_or_null(stored, "baseline")));
  // Copied out, since `baseline` is local to this call.
  pair.baseline_files = member_or_null(baseline, "files");
  return pair;
}

Result<RunEvidencePair> read_receipt_evidence(const std::filesystem::path& database_path,
                                              std::string_view session_id,
                                              std::string_view run_id) {
  auto store = QV_TRY(open_workflow_store(database_path, current_host_epoch()));
  return load_run_evidence(store, session_id, run_id);
}

Result<std::optional<VerifiedFileMap>> read_triage_verified_files(
    const std::filesystem::path& database_path, std::string_view session_id) {
  auto store = QV_TRY(open_workflow_store(database_path, current_host_epoch()));
  auto& connection = store.connection;
  std::vector<std::string> ids;
  {
    // The ids are collected first and the statement ends with this block, before the loop below
    // runs other queries on the same connection.
    auto query =
        QV_TRY(connection.prepare("SELECT id FROM runs WHERE session=? ORDER BY rowid DESC"));
    query.bind(1, session_id);
    while (QV_TRY(query.step())) ids.push_back(query.column_text(0));
  }
  for (const auto& id : ids) {
    auto stored = read_task_run_row(connection, id, session_id);
    // Up to the workflow test a failure only moves on to the next older run; once a triage run is
    // found, a failure to load its evidence ends the call with an error.
    if (!stored) continue;
    auto quarantined = run_is_quarantined(connection, id);
    if (!quarantined || *quarantined) continue;
    auto run = hydrate_workflow_run(connection, *stored, ReadForm::light);
    if (!run || run->workflow != "triage") continue;
    // There is no break, so the last match wins: with run gates passed, failed, passed, the third
    // is taken. The pointer refers into `run` and holds only for this iteration.
    const GateReceipt* gate = nullptr;
    for (const auto& receipt : run->evidence.gates) {
      if (receipt.scope == GateScope::run && receipt.outcome == GateOutcome::passed)
        gate = &receipt;
    }
    const RunEvidencePair evidence = QV_TRY(load_run_evidence(store, session_id, id));
    const Json& attempt = member_or_null(evidence.verified, "attempt");
    const Json& cut = member_or_null(evidence.verified, "cut");
    const Json& files = member_or_null(evidence.verified, "files");
    // The verified record must name the same attempt as the gate and carry a cut of 0. A mismatch
    // returns none at once and does not fall back to an older run: if the newest readable triage
    // run is not completed, a completed one before it is not consulted.
    if (gate == nullptr || run->status != WorkflowStatus::completed || !run->issue ||
        !attempt.is_string() || attempt.get<std::string>() != gate->attempt_id ||
        !cut.is_number_integer() || cut.get<std::int64_t>() != 0 || !files.is_object()) {
      return std::optional<VerifiedFileMap>();
    }
    VerifiedFileMap map;
    for (const auto& [path, value] : files.items()) {
      map[path] = value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
    }
    return std::optional<VerifiedFileMap>(std::move(map));
  }
  return std::optional<VerifiedFileMap>();
}

}  // namespace quorvel::workflow::store
