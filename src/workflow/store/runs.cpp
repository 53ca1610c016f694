/*
 * Creates, changes, loads and recovers workflow runs in the store. A change goes through
 * `transition_run`, which reads the row, applies the caller's operation to the decoded record and
 * writes the row, its attempts, a checkpoint in `events` and a new change sequence in one
 * transaction. A record that cannot be read is copied to `corrupt_records`, after which
 * transitions and loads refuse the run until a release deactivates it. Ownership is kept per host
 * epoch in `owners` and `tool_leases`; release and recovery act on another host's work only once
 * that host's epoch is no longer live. The `active` column mirrors `is_active_status` and is what
 * reserves a checkout.
 */
#include "workflow/store/runs.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <map>

#include "base/hash.h"
#include "base/json_members.h"
#include "base/log.h"
#include "workflow/log_targets.h"
#include "workflow/records/attempt.h"
#include "workflow/records/lost_executor.h"
#include "workflow/records/pause_clock.h"
#include "workflow/store/judgements.h"
#include "workflow/store/listings.h"
#include "workflow/store/lookups.h"

namespace quorvel::workflow::store {
namespace {

// The members a settling transition may not set. `check_settling_transition` refuses a run that
// carries them, and `restore_stored_manifests` copies them over from the stored row.
constexpr std::array<std::string_view, 3> kManifestMembers = {"baseline", "routeBaseline",
                                                              "verifiedFiles"};

// A changed run must still read as a record before any of it is written: a
// bad value (a non-finite reading, a wrong type) fails the change instead of
// making the run unreadable later.
Result<void> check_writable(const Json& run) {
  if (auto read = decode_workflow_run(run); !read) {
    return fail(
        Error::with_cause(std::string(kCouldNotPersist) + read.error().text(), read.error()));
  }
  return ok();
}

// Joins the open transaction, else runs `body` in a deferred one of its own.
Result<void> in_some_transaction(Connection& connection,
                                 const std::function<Result<void>()>& body) {
  // SQLite does not nest BEGIN, so an open transaction is joined and its owner decides on the
  // commit. This lets `quarantine_record` and `record_run_change` be called both on their own and
  // from within a larger change.
  if (connection.in_transaction()) return body();
  auto transaction = QV_TRY(Transaction::begin(connection, Transaction::Kind::deferred));
  QV_TRY_VOID(body());
  return transaction.commit();
}

// The trace rule: only the last attempt's events or usage changed.
bool is_trace_update(const Json& before, const Json& after) {
  // Run status, stage, number of attempts and the last attempt's status and result must be equal,
  // and its events or usage must differ. Appending an event to the last attempt gives true;
  // appending one while the run goes from running to paused gives false. The answer decides
  // whether `write_new_revision` adds a checkpoint.
  if (before.value("status", Json()) != after.value("status", Json())) return false;
  if (before.value("stage", Json()) != after.value("stage", Json())) return false;
  const Json& a = before.contains("attempts") ? before["attempts"] : Json::array();
  const Json& b = after.contains("attempts") ? after["attempts"] : Json::array();
  // The emptiness test also guards the `back()` calls below, which are undefined on an empty
  // array.
  if (!a.is_array() || !b.is_array() || a.size() != b.size() || a.empty()) return false;
  const Json& last_a = a.back();
  const Json& last_b = b.back();
  if (!last_a.is_object() || !last_b.is_object()) return false;
  if (last_a.value("status", Json()) != last_b.value("status", Json())) return false;
  if (last_a.value("result", Json()) != last_b.value("result", Json())) return false;
  return last_a.value("events", Json()) != last_b.value("events", Json()) ||
         last_a.value("usage", Json()) != last_b.value("usage", Json());
}

// A run that settles settles its judgements in the same transaction; a
// failure there must not lose the run's own change, so it is only logged.
void settle_run_judgements(Connection& connection, const Json& run) {
  auto decoded = decode_workflow_run(run);
  auto settled = decoded ? settle_judgement_outcomes(connection, *decoded, now_unix_ms())
                         : Result<void>(fail(decoded.error()));
  if (!settled) {
    log::warn(kWorkflowStoreLogTarget, "[workflow] outcomes of {}: {}",
              json::text_or_empty(run, "id"), settled.error().chain());
  }
}

// Writes `run` as the successor of `before`, the decoded record as it was read; `stored` is the
// row's own JSON from which `before` was built. The caller must hold the transaction, since
// attempts, row, checkpoint, owner and change sequence have to appear together. `run` is updated
// in place, so the caller gets the new revision and time back.
Result<void> write_new_revision(WorkflowStore& store, std::string_view run_id, const Json& before,
                                const Json& stored, Json& run, TransitionKind kind) {
  auto& connection = store.connection;
  if (kind == TransitionKind::settling) QV_TRY_VOID(check_settling_transition(before, run));
  // The number goes into both the record and the `revision` column, because `decode_run_state`
  // refuses a row where the two differ. A record at 7 is written as 8 in both places; a record
  // without the member starts from 0 and becomes 1.
  run["revision"] = run.value("revision", std::int64_t{0}) + 1;
  run["updatedAt"] = now_unix_ms();
  QV_TRY_VOID(check_writable(run));
  StoredForms forms = QV_TRY(encode_run_record(connection, run, &before, &stored));
  // Must follow the encoding, which builds both forms from `run`, and a settling `run` carries no
  // manifests. Without this step the write would drop the manifests the row already holds.
  if (kind == TransitionKind::settling) restore_stored_manifests(stored, forms);
  QV_TRY_VOID(upsert_run_attempts(connection, run_id, forms.checkpoint));
  const bool active = is_active_status(json::text_or_empty(run, "status"));
  auto update =
      QV_TRY(connection.prepare("UPDATE runs SET active=?1,revision=?2,state=?3 WHERE id=?4"));
  update.bind(1, std::int64_t{active ? 1 : 0})
      .bind(2, run["revision"].get<std::int64_t>())
      .bind(3, json_text(forms.row))
      .bind(4, run_id);
  QV_TRY_VOID(update.run());
  // A trace update raises the revision but adds no checkpoint, so the revisions in `events` can
  // have gaps: if revision 8 only added an event to an attempt, the table may hold 7 and 9.
  if (!is_trace_update(before, run)) {
    auto checkpoint = QV_TRY(connection.prepare("INSERT INTO events VALUES (?1,?2,?3)"));
    checkpoint.bind(1, run_id)
        .bind(2, run["revision"].get<std::int64_t>())
        .bind(3, json_text(forms.checkpoint));
    QV_TRY_VOID(checkpoint.run());
  }
  // Only the step from an active to an inactive status settles judgements, so changing a run that
  // had already ended does not settle them again.
  if (is_active_status(json::text_or_empty(before, "status")) && !active)
    settle_run_judgements(connection, run);
  // A change of driver hands the run to this host. Other changes leave the owner row alone, so
  // settling a run does not by itself claim it.
  if (before.value("driver", Json()) != run.value("driver", Json())) {
    auto owner =
        QV_TRY(connection.prepare("INSERT INTO owners VALUES (?1,?2) ON CONFLICT(run_id) DO UPDATE "
                                  "SET epoch=excluded.epoch"));
    owner.bind(1, run_id).bind(2, store.host_epoch);
    QV_TRY_VOID(owner.run());
  }
  return record_run_change(connection, run_id);
}

// Rolls back, quarantines the row in a transaction of its own and gives the
// unreadable-evidence refusal.
Error quarantine_unreadable(Connection& connection, std::string_view run_id, std::string_view raw,
                            const Error& error) {
  // A rollback that fails is the answer: nothing is quarantined then.
  for (int tries = 0; tries < 2 && connection.in_transaction(); ++tries) {
    if (auto rolled_back = connection.execute("ROLLBACK"); !rolled_back) return rolled_back.error();
  }
  const std::string text = error.chain();
  // With the failed transition rolled back, `quarantine_record` finds no open transaction and
  // commits one of its own. Had it joined the old one, the preserved text would have been lost
  // with the rollback.
  auto kept = quarantine_record(connection, "runs", run_id, raw, text);
  if (!kept) return kept.error();
  return Error::message(std::string(kEvidenceUnreadable) + text + std::string(kStopToRelease));
}

// Expects a query that yields one integer, such as SELECT EXISTS. No row at all is an error here,
// not false.
Result<bool> query_bool(Connection& connection, std::string_view sql,
                        std::initializer_list<std::string_view> texts) {
  auto statement = QV_TRY(connection.prepare(sql));
  int index = 1;
  for (const auto text : texts) statement.bind(index++, text);
  if (!QV_TRY(statement.step())) return fail(std::string(kNoRows));
  return statement.column_int(0) != 0;
}

std::string status_phrase(std::string_view status) {
  if (status == "paused") return "paused";
  if (status == "cancelling") return "still being cancelled";
  if (status == "needs_reconciliation") {
    return "interrupted when its executor disconnected, and waiting to be reconciled";
  }
  return "still running";
}

// The refusal naming the run that holds the checkout.
std::string describe_checkout_holder(std::string_view run_id, std::string_view session,
                                     const Json& state) {
  // Each missing text has a fallback: the run id for the title, nothing for the workflow,
  // "running" for the status. A paused run titled "Fix login" of workflow "review" in session s1
  // reads: reserved by the workflow “Fix login” (review) in task s1, which is paused.
  const std::string title = json::text_or_empty(state, "title");
  const std::string workflow = json::text_or_empty(state, "workflow");
  const std::string status = json::text_or_empty(state, "status");
  return fmt::format(
      "This checkout is reserved by {}{} in task {}, which is {}. Open that task's runs in "
      "Workflows and finish or cancel the run, then send this request again.",
      title.empty() ? fmt::format("workflow {}", run_id) : fmt::format("the workflow “{}”", title),
      workflow.empty() ? std::string() : fmt::format(" ({})", workflow), session,
      status_phrase(status.empty() ? "running" : status));
}

// Touches only the last attempt, and only while it is still running, so the recorded end time of a
// finished attempt is kept.
void end_running_attempt(Json& run, std::string_view state) {
  if (!run.contains("attempts") || !run["attempts"].is_array() || run["attempts"].empty()) return;
  Json& last = run["attempts"].back();
  if (!last.is_object() || last.value("status", Json()) != "running") return;
  last["status"] = state;
  last["endedAt"] = now_unix_ms();
}

// Frees a checkout for a new run by cancelling the writer that holds it. It writes inside the
// transaction of `insert_new_run`, so the cancellation and the new run are committed together. It
// does not go through `transition_run`, which would begin a transaction of its own.
Result<void> cancel_disconnected_holder(WorkflowStore& store, std::string_view run_id,
                                        std::string_view session) {
  auto& connection = store.connection;
  auto read = QV_TRY(connection.prepare("SELECT state FROM runs WHERE id=?"));
  read.bind(1, run_id);
  if (!QV_TRY(read.step())) return fail(std::string(kNoRows));
  const std::string raw = read.column_text(0);
  const Json stored = QV_TRY(parse_stored_json(raw));
  Json run = QV_TRY(hydrate_stored_run(connection, stored, ReadForm::hydrated));
  const Json before = run;
  // The status is tested again on the hydrated record; any status but `needs_reconciliation` gives
  // the same busy refusal as in `insert_new_run`.
  if (json::text_or_empty(run, "status") != "needs_reconciliation") {
    return fail(Error::busy(describe_checkout_holder(run_id, session, run)));
  }
  end_running_attempt(run, "cancelled");
  run["status"] = "cancelled";
  run["reason"] =
      "Cancelled: the executor had disconnected, and a new run took this checkout. Inspect the "
      "worktree for partial changes before trusting this run's evidence.";
  run["revision"] = run.value("revision", std::int64_t{0}) + 1;
  run["updatedAt"] = now_unix_ms();
  QV_TRY_VOID(check_writable(run));
  const StoredForms forms = QV_TRY(encode_run_record(connection, run, &before, &stored));
  QV_TRY_VOID(upsert_run_attempts(connection, run_id, forms.checkpoint));
  // `active` is a plain 0 because "cancelled" is not an active status. This is what releases the
  // checkout: the search for a writer looks only at rows with `active=1`.
  auto update =
      QV_TRY(connection.prepare("UPDATE runs SET active=0,revision=?1,state=?2 WHERE id=?3"));
  update.bind(1, run["revision"].get<std::int64_t>()).bind(2, json_text(forms.row)).bind(3, run_id);
  QV_TRY_VOID(update.run());
  auto checkpoint = QV_TRY(connection.prepare("INSERT INTO events VALUES (?1,?2,?3)"));
  checkpoint.bind(1, run_id)
      .bind(2, run["revision"].get<std::int64_t>())
      .bind(3, json_text(forms.checkpoint));
  QV_TRY_VOID(checkpoint.run());
  settle_run_judgements(connection, run);
  return record_run_change(connection, run_id);
}

}  // namespace

// A clock set before 1970 gives 0. Converting the negative count to unsigned would turn it into a
// time far in the future.
std::uint64_t now_unix_ms(const Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Paused runs and runs awaiting reconciliation count as active although nothing may be executing
// them, so they go on holding their checkout. Any other text, including an empty one, is inactive.
bool is_active_status(std::string_view status) {
  return status == "running" || status == "paused" || status == "cancelling" ||
         status == "needs_reconciliation";
}

Result<bool> run_is_quarantined(Connection& connection, std::string_view run_id) {
  return query_bool(connection,
                    "SELECT EXISTS(SELECT 1 FROM corrupt_records WHERE source='runs' AND key=?)",
                    {run_id});
}

// Keeps the raw text and the reason beside the damaged row and leaves the row's own `state` as it
// is. For the source `runs` it also raises the row's revision and records a change, so the
// quarantine shows up as a change of the run.
Result<void> quarantine_record(Connection& connection, std::string_view source,
                               std::string_view key, std::string_view raw, std::string_view error) {
  return in_some_transaction(connection, [&]() -> Result<void> {
    auto insert = QV_TRY(connection.prepare(
        "INSERT OR IGNORE INTO corrupt_records(source,key,raw,error,detected_at) "
        "VALUES (?,?,?,?,?)"));
    insert.bind(1, source).bind(2, key).bind(3, raw).bind(4, error).bind(
        5, static_cast<std::int64_t>(now_unix_ms()));
    // OR IGNORE skips a record that is already quarantined. A result of 0 ends the work here, so
    // finding the same damage twice raises the revision only once.
    if (QV_TRY(insert.run()) == 0 || source != "runs") return ok();
    auto raise = QV_TRY(connection.prepare("UPDATE runs SET revision=revision+1 WHERE id=?"));
    raise.bind(1, key);
    QV_TRY_VOID(raise.run());
    return record_run_change(connection, key);
  });
}

// One counter numbers the changes of all runs, and `changes` keeps only the latest number for each
// run. With the counter at 41, changes to A, B and A again take 42, 43 and 44 and leave A at 44
// and B at 43.
Result<void> record_run_change(Connection& connection, std::string_view run_id) {
  return in_some_transaction(connection, [&]() -> Result<void> {
    const std::int64_t sequence = QV_TRY(connection.query_int(
        "UPDATE counters SET value=value+1 WHERE name='changes' RETURNING value"));
    auto upsert =
        QV_TRY(connection.prepare("INSERT INTO changes(run_id,sequence) VALUES (?,?) "
                                  "ON CONFLICT(run_id) DO UPDATE SET sequence=excluded.sequence"));
    upsert.bind(1, run_id).bind(2, sequence);
    return upsert.execute();
  });
}

Result<Json> decode_run_state(std::string_view state, std::string_view run_id,
                              std::string_view session_id, std::string_view workspace,
                              std::int64_t revision) {
  // The arguments turn exceptions off: text that does not parse gives a discarded value, which is
  // tested next.
  Json value = Json::parse(state, nullptr, false);
  if (value.is_discarded()) {
    return fail(Error::with_cause(std::string(kRecordUnreadable), unparsable_text(state)));
  }
  const auto text_is = [&](const char* key, std::string_view expected) {
    return value.is_object() && value.contains(key) && value[key].is_string() &&
           value[key].get<std::string>() == expected;
  };
  // The record must repeat the identity held in the row's columns, or it may belong to another
  // run. The first test also proves that `value` is an object, which the later lookups rely on. A
  // record that says revision 3 in a row at 4 is refused, and so is a revision written as 3.0,
  // which is not an integer.
  if (!text_is("id", run_id) || !text_is("sessionId", session_id) ||
      !text_is("workspace", workspace) || !value.contains("revision") ||
      !value["revision"].is_number_integer() || value["revision"].get<std::int64_t>() != revision) {
    return fail(std::string(kIdentityMismatch));
  }
  return value;
}

// Refuses a settling change that sets a manifest or rewrites attempts. It compares with `before`,
// the form that was read, so it has to run before anything is written.
Result<void> check_settling_transition(const Json& before, const Json& after) {
  // A member that is present but null passes; only a real value counts as an attempt to write a
  // manifest.
  for (const auto member : kManifestMembers) {
    const std::string key(member);
    if (after.contains(key) && !after[key].is_null()) return fail(std::string(kSettlingManifests));
  }
  // Holds the id of the last attempt only if that attempt was running when the run was read. An
  // attempt that had already ended is not named to `attempts_differ`.
  std::optional<std::string> running;
  if (before.contains("attempts") && before["attempts"].is_array() && !before["attempts"].empty()) {
    const Json& last = before["attempts"].back();
    if (last.is_object() && last.value("status", Json()) == "running" && last.contains("id") &&
        last["id"].is_string()) {
      running = last["id"].get<std::string>();
    }
  }
  const Json& read_attempts = before.contains("attempts") ? before["attempts"] : Json::array();
  if (attempts_differ(running, after, read_attempts)) return fail(std::string(kSettlingRewrite));
  return ok();
}

// Makes the row form and the checkpoint form agree with the stored record on each manifest member.
// A member the stored record lacks is erased, so the result has neither more nor fewer manifests
// than before.
void restore_stored_manifests(const Json& stored, StoredForms& forms) {
  for (Json* form : {&forms.row, &forms.checkpoint}) {
    for (const auto member : kManifestMembers) {
      const std::string key(member);
      if (stored.contains(key)) {
        (*form)[key] = stored[key];
      } else {
        form->erase(key);
      }
    }
  }
}

// Reads a run, lets `operation` edit the decoded copy and writes the result as a new revision, all
// in one transaction. It returns the run as saved. An error from the operation returns before
// anything is written, and a run that belongs to another session is reported as having no row.
Result<Json> transition_run(WorkflowStore& store, std::string_view run_id,
                            std::string_view session_id, const RunOperation& operation,
                            TransitionKind kind) {
  auto& connection = store.connection;
  if (QV_TRY(run_is_quarantined(connection, run_id))) return fail(std::string(kQuarantinedRefusal));
  auto transaction = QV_TRY(Transaction::begin(connection));
  auto read = QV_TRY(connection.prepare("SELECT state FROM runs WHERE id=? AND session=?"));
  read.bind(1, run_id).bind(2, session_id);
  if (!QV_TRY(read.step())) return fail(std::string(kNoRows));
  const std::string raw = read.column_text(0);
  // Drops the SELECT, which has returned a row but was not stepped to its end, so that no read is
  // pending while the code below writes, commits or rolls back. `raw` already holds its own copy
  // of the text.
  read = Statement();
  auto stored = parse_stored_json(raw);
  if (!stored) return fail(quarantine_unreadable(connection, run_id, raw, stored.error()));
  const ReadForm form = kind == TransitionKind::full ? ReadForm::hydrated : ReadForm::settling;
  auto hydrated = hydrate_stored_run(connection, *stored, form);
  if (!hydrated) return fail(quarantine_unreadable(connection, run_id, raw, hydrated.error()));
  Json run = std::move(*hydrated);
  const Json before = run;
  QV_TRY_VOID(operation(run));
  // Runs before the comparison, so a change it makes is saved as well.
  update_pause_clock(run, now_unix_ms());
  // An operation that changes nothing writes no revision, checkpoint or change sequence; the
  // commit only ends the transaction.
  if (run == before) {
    QV_TRY_VOID(transaction.commit());
    return run;
  }
  QV_TRY_VOID(write_new_revision(store, run_id, before, *stored, run, kind));
  QV_TRY_VOID(transaction.commit());
  return run;
}

namespace {

// After a new analysis run: the session's analyses waiting for
// reconciliation are cancelled, one transaction each. The new run is
// committed by then, so a failure here is only logged.
void supersede_waiting_analyses(WorkflowStore& store, const std::string& session,
                                const std::string& new_id) {
  auto runs = load_active_runs(store, session);
  if (!runs) {
    log::warn(kWorkflowStoreLogTarget, "[workflow] could not supersede analyses of {}: {}", session,
              runs.error().chain());
    return;
  }
  for (const auto& old : *runs) {
    // The new run is an active analysis of the same session and would be in this list too, so it
    // is skipped by id. Analyses in any other status, such as running or paused, are left alone.
    if (old.id == new_id || !old.analysis || old.status != WorkflowStatus::needs_reconciliation) {
      continue;
    }
    auto superseded = [&]() -> Result<void> {
      if (QV_TRY(run_is_quarantined(store.connection, old.id))) {
        return fail(
            "Workflow record is quarantined; stop its executor before releasing its workspace");
      }
      QV_TRY(transition_run(store, old.id, session, [](Json& value) -> Result<void> {
        value["status"] = "cancelled";
        value["reason"] = "Superseded by a later run of this workflow";
        return ok();
      }));
      return ok();
    }();
    if (!superseded) {
      log::warn(kWorkflowStoreLogTarget, "[workflow] could not supersede {}: {}", old.id,
                superseded.error().chain());
      // The first failure ends the loop, so the remaining waiting analyses keep their status.
      return;
    }
  }
}

}  // namespace

// Checks whether the launch is still allowed, frees the checkout if its holder has disconnected,
// and writes the first row, checkpoint, owner and change. The checks and writes share one
// transaction, so the facts checked still hold when the run is inserted. The record is stored with
// the revision and status the caller gave it.
Result<Json> insert_new_run(WorkflowStore& store, const NewRun& request) {
  auto& connection = store.connection;
  const Json& run = request.run;
  const std::string id = json::text_or_empty(run, "id");
  const std::string session = json::text_or_empty(run, "sessionId");
  const std::string workspace = json::text_or_empty(run, "workspace");
  if (id.empty() || session.empty() || workspace.empty()) return fail("Run has no identity");
  // An empty callback means the request cannot be stopped. It is asked again once the transaction
  // has begun, to catch a stop that arrived while beginning it.
  const auto stopped = [&] { return request.stopped && request.stopped(); };
  if (stopped()) return fail(std::string(kRequestStopped));
  auto transaction = QV_TRY(Transaction::begin(connection));
  if (stopped()) return fail(std::string(kRequestStopped));
  if (QV_TRY(executor_is_retired(connection, session, workspace, request.scope))) {
    return fail(std::string(kExecutorIsRetired));
  }
  // A session without a fence row counts as generation 0. If the caller noted generation 2 and the
  // session has been fenced since, the row says 3 and the launch is refused. A request that
  // carries no generation skips the comparison.
  auto fence = QV_TRY(connection.prepare("SELECT generation FROM session_fences WHERE session=?"));
  fence.bind(1, session);
  const std::int64_t generation = QV_TRY(fence.step()) ? fence.column_int(0) : 0;
  if (request.fence_generation && *request.fence_generation != generation) {
    return fail("Workflow launch was cancelled during artifact inspection");
  }
  // This stands outside the analysis test below, so an active tool lease on the workspace holds
  // back analysis runs too.
  if (QV_TRY(query_bool(connection,
                        "SELECT EXISTS(SELECT 1 FROM tool_leases WHERE workspace=? AND active=1)",
                        {workspace}))) {
    return fail("An agent is still writing this worktree; wait for its tool to finish");
  }
  if (QV_TRY(query_bool(connection, "SELECT EXISTS(SELECT 1 FROM runs WHERE id=?)", {id}))) {
    return fail(fmt::format("Workflow ID {} already exists", id));
  }
  // Only a writer needs the checkout to itself; an analysis may start beside an active writer. The
  // query counts a record that is not JSON as a writer, so a damaged row still reserves its
  // checkout.
  if (!run.value("analysis", false)) {
    auto writer = QV_TRY(connection.prepare(
        "SELECT id,session,state FROM runs WHERE workspace=? AND active=1 AND CASE WHEN "
        "json_valid(state) THEN COALESCE(json_extract(state,'$.analysis'),0) ELSE 0 END=0"));
    writer.bind(1, workspace);
    if (QV_TRY(writer.step())) {
      const std::string holder = writer.column_text(0);
      const std::string holder_session = writer.column_text(1);
      // Parsed without exceptions because the query also matches rows whose `state` is not JSON.
      Json state = Json::parse(writer.column_text(2), nullptr, false);
      // Ends the read of `runs` before `cancel_disconnected_holder` updates the same table. The
      // holder's id, session and state have been copied out by then.
      writer = Statement();
      if (json::text_or_empty(state, "status") != "needs_reconciliation") {
        return fail(Error::busy(describe_checkout_holder(holder, holder_session, state)));
      }
      QV_TRY_VOID(cancel_disconnected_holder(store, holder, holder_session));
    }
  }
  QV_TRY_VOID(check_writable(run));
  // A new run has no earlier form to compare with, hence the two null pointers.
  const StoredForms forms = QV_TRY(encode_run_record(connection, run, nullptr, nullptr));
  QV_TRY_VOID(upsert_run_attempts(connection, id, forms.checkpoint));
  const std::int64_t revision = run.value("revision", std::int64_t{0});
  // The values are positional and must follow the table's columns: id, session, workspace, active,
  // revision, state.
  auto insert = QV_TRY(connection.prepare("INSERT INTO runs VALUES (?1,?2,?3,?4,?5,?6)"));
  insert.bind(1, id)
      .bind(2, session)
      .bind(3, workspace)
      .bind(4, std::int64_t{is_active_status(json::text_or_empty(run, "status")) ? 1 : 0})
      .bind(5, revision)
      .bind(6, json_text(forms.row));
  if (auto inserted = insert.run(); !inserted) {
    return fail(std::string(kCouldNotPersist) + inserted.error().text());
  }
  auto checkpoint = QV_TRY(connection.prepare("INSERT INTO events VALUES (?1,?2,?3)"));
  checkpoint.bind(1, id).bind(2, revision).bind(3, json_text(forms.checkpoint));
  QV_TRY_VOID(checkpoint.run());
  // Unlike the upsert in `write_new_revision`, this is a plain INSERT. `ON CONFLICT(run_id)` there
  // requires `run_id` to be unique, so an owner row left under the same id makes the launch fail
  // instead of being taken over.
  auto owner = QV_TRY(connection.prepare("INSERT INTO owners VALUES (?1,?2)"));
  owner.bind(1, id).bind(2, store.host_epoch);
  QV_TRY_VOID(owner.run());
  QV_TRY_VOID(record_run_change(connection, id));
  QV_TRY_VOID(transaction.commit());
  // Has to wait for the commit, because `transition_run` begins its own transaction for each
  // analysis it cancels.
  if (run.value("analysis", false)) supersede_waiting_analyses(store, session, id);
  return run;
}

// Gives the records library's function the shape of a `RunOperation` by supplying the current
// time. The `workflow::` qualifier is needed: inside this namespace the bare name finds this
// function first.
Result<void> interrupt_run_for_lost_executor(Json& run) {
  workflow::interrupt_run_for_lost_executor(run, now_unix_ms());
  return ok();
}

// Loads one run for reading, with `hydrated` choosing between the full and the light form. A
// record that does not decode, does not match its row or cannot be hydrated is quarantined on the
// way, so even a load can write to the database.
Result<Json> load_session_run(WorkflowStore& store, std::string_view run_id,
                              std::string_view session_id, bool hydrated) {
  auto& connection = store.connection;
  auto read =
      connection.prepare("SELECT state,workspace,revision FROM runs WHERE id=? AND session=?");
  // A database error and a missing row lead to the same refusal; the cause attached to it tells
  // them apart.
  if (!read) return fail(Error::with_cause(std::string(kNotThisSession), read.error()));
  read->bind(1, run_id).bind(2, session_id);
  auto found = read->step();
  if (!found || !*found) {
    return fail(Error::with_cause(std::string(kNotThisSession),
                                  found ? Error::message(std::string(kNoRows)) : found.error()));
  }
  const std::string raw = read->column_text(0);
  const std::string workspace = read->column_text(1);
  const std::int64_t revision = read->column_int(2);
  *read = Statement();
  // Comes before decoding because quarantining raises only the `revision` column. The record then
  // no longer matches its row, and decoding would report an identity mismatch instead of the
  // quarantine.
  if (QV_TRY(run_is_quarantined(connection, run_id)))
    return fail(std::string(kQuarantinedPreserved));
  auto value = decode_run_state(raw, run_id, session_id, workspace, revision);
  Result<Json> run = value ? hydrate_stored_run(connection, *value,
                                                hydrated ? ReadForm::hydrated : ReadForm::light)
                           : fail(value.error());
  if (!run) {
    auto kept = quarantine_record(connection, "runs", run_id, raw, run.error().chain());
    if (!kept) return fail(kept.error());
    return fail(fmt::format(
        "Workflow {} is unreadable: {}. The record is preserved; stop its executor before "
        "releasing its workspace",
        run_id, run.error().chain()));
  }
  return run;
}

// Fails if another live host owns an active run or holds an active tool lease of the session.
// UNION removes duplicates, so a host with several runs is probed once. The slash after the
// session id keeps `s1` from matching the leases of `s10`.
Result<void> check_foreign_owners(WorkflowStore& store, std::string_view session_id) {
  auto query = QV_TRY(store.connection.prepare(
      "SELECT owners.epoch FROM runs LEFT JOIN owners ON runs.id=owners.run_id WHERE session=?1 "
      "AND active=1 UNION SELECT epoch FROM tool_leases WHERE active=1 AND "
      "substr(owner,1,length(?2))=?2"));
  query.bind(1, session_id).bind(2, std::string(session_id) + "/");
  while (QV_TRY(query.step())) {
    // A run without an owner row names no host that could be alive, so it does not block the
    // release.
    if (query.column_is_null(0)) continue;
    const std::string epoch = query.column_text(0);
    if (epoch == store.host_epoch) continue;
    if (QV_TRY(host_epoch_is_live(store.database_path, epoch)))
      return fail(std::string(kForeignExecutor));
  }
  return ok();
}

// Interrupts a session's active runs and then, in one last transaction, deactivates its
// quarantined runs, its tool leases and its stop. Each run is settled in a transaction of its own,
// so a failure part way keeps the runs already released and a later call goes on with the rest.
Result<void> release_session_runs(WorkflowStore& store, std::string_view session_id) {
  auto& connection = store.connection;
  // Must come first: the steps below would otherwise interrupt runs that another live host is
  // still executing.
  QV_TRY_VOID(check_foreign_owners(store, session_id));
  // The listing quarantines the session's unreadable rows, which the last
  // step deactivates.
  QV_TRY_VOID(read_listed_runs(store, session_id, std::nullopt));
  std::vector<std::string> ids;
  {
    // The ids are collected and the statement closed before the loop, because the transitions
    // write to the table this query reads.
    auto query = QV_TRY(
        connection.prepare("SELECT id FROM runs WHERE session=? AND active=1 ORDER BY rowid DESC"));
    query.bind(1, session_id);
    while (QV_TRY(query.step())) ids.push_back(query.column_text(0));
  }
  for (const auto& id : ids) {
    // The loaded value is not used. The call is made because it quarantines a run that cannot be
    // read, which the last transaction then deactivates.
    if (!load_session_run(store, id, session_id, true)) continue;
    auto released = transition_run(store, id, session_id, interrupt_run_for_lost_executor,
                                   TransitionKind::settling);
    if (released) continue;
    // A run the transition found unreadable is quarantined by it and
    // deactivated below with the others; it must not keep the session's
    // leases and stop.
    if (!QV_TRY(run_is_quarantined(connection, id))) return fail(released.error());
    log::warn(kWorkflowStoreLogTarget, "[workflow] could not release {}: {}", id,
              released.error().chain());
  }
  // The leases and the stop are cleared together with the quarantined runs. If anything here fails
  // before the commit, the stop stays active and the release can be tried again.
  auto transaction = QV_TRY(Transaction::begin(connection));
  std::vector<std::string> quarantined;
  {
    auto query = QV_TRY(connection.prepare(
        "SELECT id FROM runs WHERE session=? AND active=1 AND id IN (SELECT key FROM "
        "corrupt_records WHERE source='runs')"));
    query.bind(1, session_id);
    while (QV_TRY(query.step())) quarantined.push_back(query.column_text(0));
  }
  for (const auto& id : quarantined) {
    // A quarantined record cannot be decoded and rewritten, so only the columns change and the
    // damaged `state` stays in the row.
    auto update =
        QV_TRY(connection.prepare("UPDATE runs SET active=0,revision=revision+1 WHERE id=?"));
    update.bind(1, id);
    QV_TRY_VOID(update.run());
    QV_TRY_VOID(record_run_change(connection, id));
  }
  auto leases = QV_TRY(
      connection.prepare("UPDATE tool_leases SET active=0 WHERE substr(owner,1,length(?1))=?1"));
  leases.bind(1, std::string(session_id) + "/");
  QV_TRY_VOID(leases.run());
  auto stops = QV_TRY(connection.prepare("UPDATE session_stops SET active=0 WHERE session=?"));
  stops.bind(1, session_id);
  QV_TRY_VOID(stops.run());
  return transaction.commit();
}

// Takes over what hosts that are no longer live left behind: first their tool leases, then their
// runs, then their unfinished session stops. Work of live hosts is left alone. Steps are committed
// as they go rather than in one transaction, so after an error a new call continues with what is
// left.
Result<void> recover_foreign_hosts(WorkflowStore& store) {
  auto& connection = store.connection;
  std::vector<std::string> lease_epochs;
  {
    auto query = QV_TRY(
        connection.prepare("SELECT DISTINCT epoch FROM tool_leases WHERE active=1 AND epoch!=?"));
    query.bind(1, store.host_epoch);
    while (QV_TRY(query.step())) lease_epochs.push_back(query.column_text(0));
  }
  for (const auto& epoch : lease_epochs) {
    // An error from the liveness probe ends the recovery; a host is not presumed dead when its
    // state cannot be determined.
    if (QV_TRY(host_epoch_is_live(store.database_path, epoch))) continue;
    auto update = QV_TRY(connection.prepare("UPDATE tool_leases SET active=0 WHERE epoch=?"));
    update.bind(1, epoch);
    QV_TRY_VOID(update.run());
  }
  struct Orphan {
    std::string id, session;
    std::optional<std::string> epoch;
  };
  std::vector<Orphan> orphans;
  {
    // The LEFT JOIN and the IS NULL test bring in runs without an owner row. In SQL, NULL compared
    // with `!=` is not true, so the second test alone would drop them.
    auto query = QV_TRY(connection.prepare(
        "SELECT runs.id,session,owners.epoch FROM runs LEFT JOIN owners ON "
        "runs.id=owners.run_id WHERE active=1 AND (owners.epoch IS NULL OR owners.epoch!=?)"));
    query.bind(1, store.host_epoch);
    while (QV_TRY(query.step())) {
      orphans.push_back(
          {query.column_text(0), query.column_text(1),
           query.column_is_null(2) ? std::nullopt : std::optional(query.column_text(2))});
    }
  }
  // Remembers the answer for each epoch, so ten runs of one ended host cost one probe and are all
  // judged by the same result.
  std::map<std::string, bool> alive;
  for (const auto& orphan : orphans) {
    if (orphan.epoch) {
      auto known = alive.find(*orphan.epoch);
      if (known == alive.end()) {
        known = alive
                    .emplace(*orphan.epoch,
                             QV_TRY(host_epoch_is_live(store.database_path, *orphan.epoch)))
                    .first;
      }
      if (known->second) continue;
    }
    // Quarantined runs stay active with their old owner here; `release_session_runs` is what
    // deactivates them.
    if (QV_TRY(run_is_quarantined(connection, orphan.id))) continue;
    auto run = load_session_run(store, orphan.id, orphan.session, false);
    if (!run) continue;
    // A sandbox run is not interrupted. It only changes owner below and keeps its status.
    if (!run->value("sandbox", false)) {
      auto released = transition_run(store, orphan.id, orphan.session,
                                     interrupt_run_for_lost_executor, TransitionKind::settling);
      if (!released) {
        // A run the transition has just quarantined is logged and passed over. Any other failure
        // ends the recovery, since it need not concern this run alone.
        if (!QV_TRY(run_is_quarantined(connection, orphan.id))) return fail(released.error());
        log::warn(kWorkflowStoreLogTarget, "[workflow] could not recover {}: {}", orphan.id,
                  released.error().chain());
        continue;
      }
    }
    // Makes this host the owner once the run has been dealt with. Otherwise a run that is still
    // active would be selected as an orphan again at the next call.
    auto owner =
        QV_TRY(connection.prepare("INSERT INTO owners VALUES (?1,?2) ON CONFLICT(run_id) DO UPDATE "
                                  "SET epoch=excluded.epoch"));
    owner.bind(1, orphan.id).bind(2, store.host_epoch);
    QV_TRY_VOID(owner.run());
  }
  std::vector<std::pair<std::string, std::string>> stops;
  {
    // The inner join leaves out stops that have no recorded epoch, since there is no host to probe
    // for them.
    auto query = QV_TRY(connection.prepare(
        "SELECT session,epoch FROM session_stops JOIN stop_epochs USING(session) WHERE active=1"));
    while (QV_TRY(query.step())) stops.emplace_back(query.column_text(0), query.column_text(1));
  }
  for (const auto& [session, epoch] : stops) {
    if (epoch == store.host_epoch) continue;
    if (QV_TRY(host_epoch_is_live(store.database_path, epoch))) continue;
    // The host that began the stop is gone, but another live host may still own a run or lease of
    // the session; the release then refuses. That or any other release error is logged, so one
    // session does not hold up the rest.
    if (auto released = release_session_runs(store, session); !released) {
      log::warn(kWorkflowStoreLogTarget, "could not recover workflow stop for {}: {}", session,
                released.error().text());
    }
  }
  return ok();
}

}  // namespace quorvel::workflow::store
